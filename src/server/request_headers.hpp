#pragma once

// What a route reads of a request's head: its headers joined as one
// value per name, its cookies, and the scheme, host and URL it was sent
// for. Everything here is computed when asked, in time linear in the head.
#include "server/http_request.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace halvix::server {

// A Host longer than a DNS name may be is not a host anyone links to.
inline constexpr std::size_t kMaxHostBytes = 253;

// Every line of the header of this lower-case name, in order, without the
// spaces and tabs around each value (RFC 9110 section 5.5), joined as
// RFC 9110 section 5.3 says (", "), Cookie lines with "; "
// (RFC 6265 section 5.4); "" when there is none.
[[nodiscard]] std::string joinedHeader(const HttpRequest& request, std::string_view name);
// Every header, names lower-cased in the order they first came, values
// joined as joinedHeader joins them.
[[nodiscard]] FieldMap headerFields(const HttpRequest& request);
// The value of the first cookie of this name in the Cookie headers, or "".
[[nodiscard]] std::string cookieValue(const HttpRequest& request, std::string_view name);
// Every cookie of the Cookie headers, the first of each name kept, since
// browsers send the most specific one first.
[[nodiscard]] FieldMap cookieFields(const HttpRequest& request);

// "https" when a trusted proxy's X-Forwarded-Proto says so, else what the
// listener speaks: "http".
[[nodiscard]] std::string_view requestScheme(const HttpRequest& request);
// The Host header lower-cased when it is a name of letters, digits and
// "-._~", an IPv4 address or a bracketed IPv6 one, with perhaps a port
// from 1 to 65535; else "". The client chooses it.
[[nodiscard]] std::string requestHost(const HttpRequest& request);
// scheme "://" host target; only the target when there is no usable host.
[[nodiscard]] std::string requestUrl(const HttpRequest& request);

// Whether "type/subtype" (both tokens, no parameters) is a media type
// accepts() can be asked about.
[[nodiscard]] bool isMediaType(std::string_view type);
// Whether the Accept headers admit `type` (RFC 9110 section 12.5.1): the
// most specific range that matches it (exact, type/*, */*) has q > 0;
// parameters other than q are ignored, and a malformed range matches
// nothing. Without an Accept header every type is admitted.
[[nodiscard]] bool acceptsMediaType(const HttpRequest& request, std::string_view type);

} // namespace halvix::server
