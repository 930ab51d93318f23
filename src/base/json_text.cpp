#include "base/json_text.hpp"

#include "base/utf8.hpp"

namespace halvix {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The letter that escapes `byte`, or 0. A slash is never escaped.
char shortEscapeFor(char byte) {
    for (const auto& [escape, escaped] : kJsonShortEscapes) {
        if (escaped == byte && byte != '/') return escape;
    }
    return 0;
}

void appendEscape(std::string& out, char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    if (const char letter = shortEscapeFor(byte)) {
        out += letter;
        return;
    }
    out += "u00";
    out += kHex[static_cast<unsigned char>(byte) >> 4];
    out += kHex[byte & 0xF];
}

} // namespace

void appendJsonString(std::string& out, std::string_view text, JsonStrings strings) {
    out += '"';
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const JsonStringByte kind = jsonStringByte(text[i]);
        if (kind == JsonStringByte::Plain) {
            ++i;
        } else if (kind != JsonStringByte::NonAscii) {
            out.append(text, runStart, i - runStart);
            appendEscape(out, text[i]);
            runStart = ++i;
        } else if (strings == JsonStrings::Bytes) {
            ++i;
        } else if (const Utf8Sequence sequence = utf8SequenceAt(text, i); sequence.wellFormed) {
            i += sequence.length;
        } else {
            out.append(text, runStart, i - runStart);
            out += kReplacementCharacter;
            runStart = i += sequence.length;
        }
    }
    out.append(text, runStart);
    out += '"';
}

} // namespace halvix
