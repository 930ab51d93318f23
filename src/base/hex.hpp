#pragma once

#include <string>

namespace halvix {

// The value of one hexadecimal digit, either case, or -1.
[[nodiscard]] constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the byte as two uppercase hexadecimal digits: "%2F", "\x1B".
inline void appendUpperHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

} // namespace halvix
