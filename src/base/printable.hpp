#pragma once

#include "base/hex.hpp"

#include <string>
#include <string_view>

namespace halvix {

// Appends `text` as one console line may show it: carriage return, line
// feed and tab as \r, \n and \t, every other control byte as \xNN. A line
// break that a request or a script put into a text cannot then start a
// log line of its own, nor an escape sequence reach the terminal.
inline void appendPrintable(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            appendUpperHex(out, byte);
        }
    }
}

[[nodiscard]] inline std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    appendPrintable(shown, text);
    return shown;
}

} // namespace halvix
