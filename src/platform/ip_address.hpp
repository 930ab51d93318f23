#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::platform {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so a peer that reaches an IPv6 listener over IPv4
// matches the IPv4 ranges it is listed under.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
};

// An address ("10.0.0.1", "::1") or a CIDR range ("10.0.0.0/8", "fd00::/8").
struct AddressRange {
    IpAddress base;
    int prefixBits = 128;
    [[nodiscard]] bool contains(const IpAddress& address) const;
};

[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);
[[nodiscard]] std::optional<AddressRange> parseAddressRange(std::string_view text);
// The address as it is usually written: IPv4 dotted, IPv6 in hex groups.
[[nodiscard]] std::string formatIpAddress(const IpAddress& address);

} // namespace halvix::platform
