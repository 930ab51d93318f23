#include "server/request_origin.hpp"

#include "base/text.hpp"
#include "runtime/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace halvix::server {
namespace {

using Ranges = std::span<const platform::AddressRange>;

bool isTrusted(const platform::IpAddress& address, Ranges trusted) {
    return std::ranges::any_of(trusted, [&](const auto& range) { return range.contains(address); });
}

// The X-Forwarded-For entries of every such header, in order; nothing when
// they are more than a proxy chain would send.
std::optional<std::vector<std::string_view>> forwardedEntries(const HttpRequest& request) {
    std::vector<std::string_view> entries;
    for (const auto& [name, value] : request.headers) {
        if (name != "x-forwarded-for") continue;
        const std::string_view list = value;
        for (std::size_t start = 0;;) {
            const std::size_t comma = list.find(',', start);
            entries.push_back(trimBlanks(list.substr(start, comma - start)));
            if (entries.size() > kMaxForwardedForEntries) return std::nullopt;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return entries;
}

// Walking from the right, past the trusted proxies: an entry that is no
// address ends the walk, since what lies left of it cannot be told apart
// from what the client wrote.
std::optional<platform::IpAddress> forwardedClient(const HttpRequest& request, Ranges trusted) {
    const std::optional<std::vector<std::string_view>> entries = forwardedEntries(request);
    if (!entries || entries->empty()) return std::nullopt;
    std::optional<platform::IpAddress> client;
    for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) {
        const std::optional<platform::IpAddress> address = platform::parseIpAddress(*entry);
        if (!address) break;
        client = address;
        if (!isTrusted(*address, trusted)) break;
    }
    return client;
}

bool isSaneRequestId(std::string_view id) {
    const auto tokenCharacter = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("-_.:+=/").find(c) != std::string_view::npos;
    };
    return !id.empty() && id.size() <= kMaxRequestIdBytes &&
           std::ranges::all_of(id, tokenCharacter);
}

} // namespace

void identifyClient(HttpRequest& request, Ranges trustedProxies) {
    request.client = request.peer;
    request.requestId.clear();
    request.fromTrustedProxy = request.peer && isTrusted(*request.peer, trustedProxies);
    if (request.fromTrustedProxy) {
        if (auto forwarded = forwardedClient(request, trustedProxies)) request.client = forwarded;
        const std::string& id = findHeader(request, "x-request-id");
        if (isSaneRequestId(id)) request.requestId = id;
    }
    if (request.requestId.empty()) request.requestId = newRequestId();
}

std::string clientText(const HttpRequest& request) {
    return request.client ? platform::formatIpAddress(*request.client) : std::string();
}

std::string newRequestId() {
    static const std::string prefix = randomHex(8);
    static std::atomic<std::uint64_t> counter{0};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
    return prefix + suffix;
}

} // namespace halvix::server
