#pragma once

#include "lang/value.hpp"
#include "server/web_application.hpp"

namespace halvix::server {

// The script object `client` of a test file: client.get(path[, options]),
// post, put, patch and delete send a request to `application` without a
// socket. Each request is written as a browser would send it, framed by
// the server's own reader (its limits too) and answered by the server's
// own function for a framed request, on the calling thread; its answer is
// an object {status, headers, body, json()}. The client keeps its cookies
// between requests and sends the CSRF token a form page would carry with
// each state-changing request, unless told otherwise. Each client is its
// own: one per test file, called from that file's thread; the application
// may serve other clients on other threads at once.
[[nodiscard]] Value makeTestClient(WebApplication& application);

} // namespace halvix::server
