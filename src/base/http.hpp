#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// What every layer that speaks HTTP shares: content types, methods and
// statuses.

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// The methods a route may declare; the server also answers HEAD, as GET
// without the content.
[[nodiscard]] bool isRouteMethod(std::string_view method);
// The Allow header of a 405: every method the server answers.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, PATCH, DELETE";
// Whether a method is meant to change state (RFC 9110 section 9.2.1: all
// but the safe ones), so a form that sends it needs a CSRF token.
[[nodiscard]] bool changesState(std::string_view method);

// The registered reason phrase of a status code (RFC 9110 section 15 and
// the IANA registry), or "" for a code without one: RFC 9112 section 4
// lets the phrase be empty, and clients ignore it.
[[nodiscard]] std::string_view reasonPhraseFor(std::int64_t code);

// 1xx, 204, 205 and 304 never carry content (RFC 9110 sections 6.4.1,
// 15.3.5, 15.3.6 and 15.4.5).
[[nodiscard]] bool statusForbidsContent(std::int64_t code);
// Of those, all but 205 end at their head: they have no Content-Length
// either (RFC 9112 section 6.3).
[[nodiscard]] bool statusEndsAtHead(std::int64_t code);

// Why a route cannot answer with `code`, or nothing when it can: the
// informational statuses belong to the server (a 101 would hand the
// connection to whatever the client asked to upgrade to), and a code
// outside 100..599 is not an HTTP status.
[[nodiscard]] std::optional<std::string> routeStatusRefusal(std::int64_t code);

} // namespace halvix
