#pragma once

#include <algorithm>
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

// tchar (RFC 9110 section 5.6.2).
[[nodiscard]] constexpr bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A token: one or more tchars, what a field name or a method is made of.
[[nodiscard]] inline bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// NUL, CR, LF and the other controls (RFC 9110 section 5.5); obs-text
// (0x80 to 0xFF) is not one.
[[nodiscard]] constexpr bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A byte a field value may not hold: a control other than HTAB.
[[nodiscard]] constexpr bool isFieldControl(char c) { return isControl(c) && c != '\t'; }

// The headers that say where a response ends are the server's alone: a
// second Content-Length from a script would let a proxy frame the
// response either way. Date and X-Request-Id are the server's too: each
// may appear once.
[[nodiscard]] bool isServerHeader(std::string_view name);

// A time as HTTP writes it, the IMF-fixdate of RFC 9110 section 5.6.7:
// "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string httpDate(std::int64_t unixSeconds);
// That form read back; nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

} // namespace halvix
