#pragma once

#include "platform/files.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <memory>
#include <string>

namespace halvix::server {

// A file of the public folder that a request names, already open.
struct StaticFile {
    std::string content_type;
    std::shared_ptr<const platform::ReadOnlyFile> file;
    std::string cache_control; // the Cache-Control value to send with it
};

// The answer to a GET (or HEAD) of a static file, as a web server gives it:
// an ETag (size and modification time) and Last-Modified on every answer;
// 304 without a body when If-None-Match, or else If-Modified-Since, says
// the client's copy is current; 206 with Content-Range for one satisfiable
// byte range (honouring If-Range), 416 for an unsatisfiable one; 200 with
// the whole file otherwise. Large bodies stay in the file, sent from it.
[[nodiscard]] HttpResponse staticFileResponse(const HttpRequest& request, const StaticFile& file);

} // namespace halvix::server
