#pragma once

#include "lang/value.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace halvix::server {

// What is known of a request that failed in the application.
struct RequestFailure {
    std::string message;
    std::string file; // relative to the project; "" when the place is unknown
    std::int32_t line = 0;
    std::int32_t column = 0;
    std::string route; // the route's path pattern, when its body failed
    // The whole account, as the request log writes it: its own lines, in
    // which no quoted text breaks a line.
    std::string report;
};

[[nodiscard]] RequestFailure describeFailure(const std::exception& error);
// The facts of a failure as an object: "error", then "file", "line" and
// "column" when the place is known, "route", and "source" (the lines
// around it, each {"line", "text"}), read from the working directory.
[[nodiscard]] Value failureFacts(const RequestFailure& failure);

// The page for a developer: the message, where it happened with the lines
// around it and a caret under the column, the route and the request line;
// a JSON object of the same facts when the client asked for JSON. Reads
// the source file from the working directory (the project).
[[nodiscard]] HttpResponse developmentErrorPage(const RequestFailure& failure,
                                                const HttpRequest& request);
// What anyone else is told of a failure.
inline constexpr std::string_view kFailureMessage = "The request could not be completed.";
// The page for anyone else: that the request could not be completed, and
// a reference that the log line carries too. Nothing of the internals.
[[nodiscard]] HttpResponse productionErrorPage(const std::string& reference);

// "GET /path?query HTTP/1.1"
[[nodiscard]] std::string requestLine(const HttpRequest& request);

} // namespace halvix::server
