#include "server/route_value.hpp"

#include "base/http.hpp"
#include "lang/ast.hpp"
#include "lang/errors.hpp"
#include "runtime/response_headers.hpp"
#include "runtime/response_object.hpp"
#include "server/csrf_guard.hpp"
#include "server/session_store.hpp"

#include <string>

namespace halvix::server {
namespace {

std::string textOf(const Value& value) { return value.isNil() ? std::string() : value.toString(); }

// A response object the route made wrong fails at the route's
// declaration: nothing nearer is known of where it was made.
[[noreturn]] void refuseResponse(const RouteHandler& route, const std::string& message) {
    throw RouteError(route.path, RuntimeError(message, route.declaration->span), route.sourcePath);
}

std::int32_t routeStatusCode(std::int64_t code, const RouteHandler& route) {
    if (std::optional<std::string> refusal = routeStatusRefusal(code)) {
        refuseResponse(route, *refusal);
    }
    return static_cast<std::int32_t>(code);
}

// Names are checked; values have their control bytes made spaces by the
// serializer.
void appendRouteHeaders(HttpResponse& response, const Object& headers, const RouteHandler& route) {
    for (const auto& [name, value] : headers) {
        if (std::optional<std::string> refusal = tokenNameRefusal("Response header name", name)) {
            refuseResponse(route, *refusal);
        }
        response.headers.emplace_back(name, value.toString());
    }
}

// One Set-Cookie line each, checked again: a script may have written them
// by hand, and a line break in one would split the header.
void appendRouteCookies(HttpResponse& response, const Value& cookies, const RouteHandler& route) {
    const char* const malformed = "Response member cookies must be an array of Set-Cookie strings.";
    static const CookiePolicy policy = serverCookiePolicy(false);
    if (!cookies.isArray()) refuseResponse(route, malformed);
    for (const Value& cookie : *cookies.asArray()) {
        if (!cookie.isString()) refuseResponse(route, malformed);
        if (std::optional<std::string> refusal = setCookieRefusal(cookie.asString(), policy)) {
            refuseResponse(route, *refusal);
        }
        response.headers.emplace_back("Set-Cookie", cookie.asString());
    }
}

} // namespace

CookiePolicy serverCookiePolicy(bool secureCookies) {
    return {secureCookies,
            {std::string(SessionStore::kCookieName), std::string(CsrfGuard::kCookieName)}};
}

HttpResponse renderRouteValue(const Value& value, const RouteHandler& route) {
    HttpResponse response;
    const Object* members = responseMembers(value);
    if (members == nullptr) {
        response.body = textOf(value);
        return response;
    }
    const auto member = [&](const char* name) -> const Value* {
        const auto found = members->find(name);
        return found == members->end() ? nullptr : &found->second;
    };
    if (const Value* code = member("status_code"); code != nullptr && code->isInteger()) {
        setStatus(response, routeStatusCode(code->asInteger(), route));
    }
    if (const Value* reason = member("reason_phrase"); reason != nullptr && reason->isString()) {
        response.reason_phrase = reason->asString();
    }
    if (const Value* type = member("content_type"); type != nullptr && type->isString()) {
        response.content_type = type->asString();
    }
    if (const Value* body = member("body"); body != nullptr) response.body = textOf(*body);
    if (const Value* headers = member("headers"); headers != nullptr && headers->isObject()) {
        appendRouteHeaders(response, *headers->asObject(), route);
    }
    if (const Value* cookies = member(kCookiesMember.data()); cookies != nullptr) {
        appendRouteCookies(response, *cookies, route);
    }
    return response;
}

} // namespace halvix::server
