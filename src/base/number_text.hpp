#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvix {

struct UnsignedPrefix {
    std::uint32_t value = 0;
    std::size_t length = 0; // bytes read, white space and sign included
};

// Reads a number at the start of `text` exactly as std::stoul does where
// unsigned long has 32 bits, the reading that stored texts and users rely on:
// leading white space, an optional sign (a minus wraps modulo 2^32), then
// decimal digits. No digit throws std::invalid_argument("stoul"); a
// magnitude above 2^32 - 1 throws std::out_of_range("stoul").
[[nodiscard]] UnsignedPrefix readUnsigned32Prefix(std::string_view text);

} // namespace halvix
