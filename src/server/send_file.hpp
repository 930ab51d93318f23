#pragma once

#include "lang/declarations.hpp"
#include "lang/interpreter.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"
#include "server/send_file_folders.hpp"

#include <string>
#include <string_view>

namespace halvix::server {

// An application's file may change under the same URL and is often the
// visitor's own: caches keep it for that visitor only and ask with its
// ETag every time (a 304 costs no body).
inline constexpr std::string_view kSentFileCacheControl = "private, no-cache";

// download_name is at most this many bytes.
inline constexpr std::size_t kMaxDownloadNameBytes = 255;

inline constexpr std::string_view kSendFileRefusal =
    "send_file() reads only files in storage/ and the folders of send_file_folders.";

// Content-Disposition for a download named `name` (RFC 6266): an ASCII
// fallback, where non-ASCII characters, quotes, backslashes, '%' and
// control bytes are '_', and the exact UTF-8 name percent-encoded (RFC 8187).
[[nodiscard]] std::string attachmentDisposition(std::string_view name);

// send_file(path[, options]): a response object whose `file` member names
// the file, checked against the folders at the call.
void defineSendFile(Interpreter& interpreter);

// When the route's value is a response object with a `file` member,
// `response` becomes that file's answer as static files are answered
// (304, one range, HEAD, large bodies sent from the file); the object's
// headers come after the file's own, each replacing the file's header of
// that name (a Cache-Control of the route's). A missing file is the 404
// page.
// The file is checked again here: a script may have written the member
// itself. A path leading out fails at the route.
void answerWithSentFile(HttpResponse& response, const Value& value, const HttpRequest& request,
                        const SendFileFolders& folders, const RouteHandler& route);

} // namespace halvix::server
