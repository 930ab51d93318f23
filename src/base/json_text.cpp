#include "base/json_text.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <cstddef>

namespace halvix {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

void appendEscapedByte(std::string& out, char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: out += "\\u00"; appendUpperHex(out, static_cast<unsigned char>(c));
    }
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // Each byte of an ill-formed sequence is replaced on its own.
            const Utf8Sequence sequence = utf8SequenceAt(text, i);
            if (!sequence.wellFormed) {
                out += kReplacement;
                ++i;
            } else {
                out += text.substr(i, sequence.length);
                i += sequence.length;
            }
            continue;
        }
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F) {
            appendEscapedByte(out, text[i]);
        } else {
            out += text[i];
        }
        ++i;
    }
    out += '"';
}

} // namespace halvix
