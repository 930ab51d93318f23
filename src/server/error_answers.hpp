#pragma once

// How the framework's own error answers look, decided in one place: JSON
// for a client that asks for it, else the project's error view for the
// status, else the built-in page.
#include "lang/interpreter.hpp"
#include "lang/value.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Whether the client takes error answers as JSON: the first type its
// Accept header names is application/json, or its body is JSON.
[[nodiscard]] bool asksForJson(const HttpRequest& request);

// The project's error views: views/errors/<status>.hvx, those it has.
class ErrorViews {
public:
    virtual ~ErrorViews() = default;
    // The page of the view for data.status, or nothing when there is no
    // such view; throws what rendering throws.
    [[nodiscard]] virtual std::optional<std::string> renderErrorView(std::int32_t status,
                                                                     const Value& data) const = 0;
};

// What an error answer says beyond its status: the message, the request
// when its head is known, the project's views when there are any, and
// members both the JSON and the view carry (the reference of a 500).
struct ErrorContext {
    std::string_view message;
    const HttpRequest* request = nullptr;
    const ErrorViews* views = nullptr;
    Object extra = {};
};

// `page`, a built-in error page, as this request takes it: its headers
// and log lines stay, its body becomes {"error": {"status", "message",
// ...extra}} for a client that asks for JSON, or the view of its status
// when the project has one. A view that fails leaves the built-in page,
// and a warning for the log.
[[nodiscard]] HttpResponse errorAnswer(HttpResponse page, const ErrorContext& context);
// The built-in page of the status and message, so answered.
[[nodiscard]] HttpResponse errorAnswer(std::int32_t status, std::string_view message,
                                       const HttpRequest& request, const ErrorViews* views);

// The answer to a request that could not be read whole (malformed, a body
// past the limit): no application saw it, so no error view; JSON when its
// head, once read, asks for it.
[[nodiscard]] HttpResponse readingErrorAnswer(std::int32_t status, std::string_view message,
                                              const HttpRequest* head);

// The 404 of a path nothing answers (no route, a file that is not there),
// so answered. A native inside a route throws
// HttpError(404, notFoundMessage(method, path)) for the same answer.
[[nodiscard]] HttpResponse notFoundAnswer(const HttpRequest& request, const ErrorViews* views);

// abort(status[, message]): ends the route being answered with the error
// answer of a status from 400 to 599 and the message, by default its
// reason phrase.
void defineAbortBuiltin(Interpreter& interpreter);

} // namespace halvix::server
