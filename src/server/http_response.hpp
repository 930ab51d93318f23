#pragma once

#include "base/http.hpp"
#include "platform/files.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix {
struct RouteHandler;
} // namespace halvix

namespace halvix::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bytes of an open file sent after the head, so a large static file never
// has to fit in memory.
struct FileBody {
    std::shared_ptr<const platform::ReadOnlyFile> file; // null: no file body
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Every request ends in one of these. The four timings are filled by the
// web application only.
struct HttpResponse {
    std::int32_t status_code = 200;
    std::string reason_phrase = "OK";
    std::string content_type = std::string(kHtmlContentType);
    std::string body;
    FileBody file;      // sent after `body` (which is then empty)
    HeaderList headers; // written in order, after the fixed ones
    std::uint64_t total_us = 0;
    std::uint64_t route_us = 0;
    std::uint64_t template_us = 0;
    std::uint64_t db_us = 0;
    std::string error;        // for the request log: the whole report
    std::string errorMessage; // and what failed, in a line
    // For the request log too: one warning line each, after the request's.
    std::vector<std::string> warnings;
    // For the log and the metrics: the route that answered (none for files
    // and the server's own pages), and whether the session store failed it.
    std::shared_ptr<const RouteHandler> route;
    bool sessionStoreFailed = false;
};

// How a response goes on the wire: whether the connection stays open for
// another request, and whether the body is left out (an answer to HEAD,
// which keeps the Content-Length of the body it leaves out).
struct ResponseFraming {
    bool keepAlive = false;
    bool headOnly = false;
    // Sent as X-Request-Id when not empty (the server's pages for requests
    // it never read have none).
    std::string_view requestId = {};
};

// The code and its registered reason phrase.
void setStatus(HttpResponse& response, std::int32_t code);

// Whether the body (and the file body) goes on the wire: not for HEAD, nor
// for a status that never carries content (1xx, 204, 205, 304), whatever
// the response holds.
[[nodiscard]] bool sendsBody(const HttpResponse& response, ResponseFraming framing);

// Status line, Date, Content-Type and Content-Length (of the body and the
// file body; neither for a status that carries no content, but
// Content-Length: 0 for 205), Connection (close or keep-alive),
// X-Content-Type-Options: nosniff, X-Request-Id when the framing has one,
// the extra headers, a blank line and the body. The file body is not part
// of the text. `date` is the Date value.
[[nodiscard]] std::string serializeResponse(const HttpResponse& response, ResponseFraming framing,
                                            std::string_view date);
// Dated now.
[[nodiscard]] std::string serializeResponse(const HttpResponse& response,
                                            ResponseFraming framing = {});

// The pages the server and the application make on their own; what they
// quote (a message, a method and path) is HTML-escaped.
[[nodiscard]] HttpResponse errorPage(std::int32_t code, std::string_view message);
// What the 404, 405 and 403 pages say, for the answers made of them.
[[nodiscard]] std::string notFoundMessage(std::string_view method, std::string_view path);
[[nodiscard]] std::string methodNotAllowedMessage(std::string_view method, std::string_view path,
                                                  std::string_view allowed);
inline constexpr std::string_view kCsrfFailureMessage = "Invalid or missing CSRF token.";
inline constexpr std::string_view kQueueFullMessage = "The Halvix request queue is full.";
inline constexpr std::string_view kSessionsUnavailableMessage =
    "Sessions are unavailable; please try again shortly.";
[[nodiscard]] HttpResponse notFoundPage(std::string_view method, std::string_view path);
[[nodiscard]] HttpResponse methodNotAllowedPage();

[[nodiscard]] HttpResponse forbiddenPage();
[[nodiscard]] HttpResponse queueFullPage();
// The visitor's session cannot be reached (its store is down); `reason`
// goes to the log, not to the visitor.
[[nodiscard]] HttpResponse sessionsUnavailablePage(std::string_view reason);

} // namespace halvix::server
