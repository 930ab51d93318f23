#pragma once

#include "platform/ip_address.hpp"
#include "server/http_request.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace halvix::server {

// What a trusted proxy's headers may hold; past these the header is not
// believed, as it is outside input all the same.
inline constexpr std::size_t kMaxForwardedForEntries = 32;
inline constexpr std::size_t kMaxRequestIdBytes = 128;

// Fills the request's client and id. The client is the peer, or, when the
// peer is a trusted proxy, the rightmost X-Forwarded-For address that is
// not one (every one trusted: the leftmost). The id is a trusted proxy's
// X-Request-Id when it is a short token, else a new one.
void identifyClient(HttpRequest& request, std::span<const platform::AddressRange> trustedProxies);

// The client's address as text, "" for a request made from text. Only
// the JSON log shows it, so the request path does not format it.
[[nodiscard]] std::string clientText(const HttpRequest& request);

// Unique within the process and unlikely to repeat across processes: a
// random prefix drawn once and a counter, 32 hexadecimal digits.
[[nodiscard]] std::string newRequestId();

} // namespace halvix::server
