#pragma once

#include "lang/declarations.hpp"
#include "lang/value.hpp"
#include "runtime/response_headers.hpp"
#include "server/http_response.hpp"

namespace halvix::server {

// What set_cookie() assumes and refuses under the server: the session and
// CSRF cookies are its own.
[[nodiscard]] CookiePolicy serverCookiePolicy(bool secureCookies);

// What a route returned, as the response: a response object's status,
// reason, content type, body, headers and cookies, or any other value's text as
// the body. A response object made wrong fails at the route's declaration.
[[nodiscard]] HttpResponse renderRouteValue(const Value& value, const RouteHandler& route);

} // namespace halvix::server
