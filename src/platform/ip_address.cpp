#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace halvix::platform {
namespace {

constexpr int kMappedPrefixBits = 96; // ::ffff: before an IPv4 address
// The longest address text inet_pton reads, with room for its terminator.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

bool isMapped(const IpAddress& address) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

} // namespace

bool AddressRange::contains(const IpAddress& address) const {
    const int whole = prefixBits / 8;
    if (std::memcmp(base.bytes.data(), address.bytes.data(), static_cast<std::size_t>(whole)) !=
        0) {
        return false;
    }
    const int rest = prefixBits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    const auto index = static_cast<std::size_t>(whole);
    return (base.bytes[index] & mask) == (address.bytes[index] & mask);
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
    char terminated[kMaxAddressText] = {};
    text.copy(terminated, text.size());
    IpAddress address;
    if (::inet_pton(AF_INET6, terminated, address.bytes.data()) == 1) return address;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    if (::inet_pton(AF_INET, terminated, address.bytes.data() + 12) == 1) return address;
    return std::nullopt;
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::optional<IpAddress> base = parseIpAddress(text.substr(0, slash));
    if (!base) return std::nullopt;
    const bool ipv4 = isMapped(*base);
    AddressRange range{*base, 128};
    if (slash == std::string_view::npos) return range;
    const std::string_view bits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    const int limit = ipv4 ? 32 : 128;
    if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
        prefix > limit) {
        return std::nullopt;
    }
    range.prefixBits = ipv4 ? kMappedPrefixBits + prefix : prefix;
    return range;
}

std::string formatIpAddress(const IpAddress& address) {
    char text[kMaxAddressText] = {};
    if (isMapped(address)) {
        ::inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    }
    return text;
}

} // namespace halvix::platform
