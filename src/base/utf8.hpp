#pragma once

#include <cstddef>
#include <string_view>

namespace halvix {

struct Utf8Sequence {
    std::size_t length;
    bool wellFormed;
};

// The sequence starting at `at`, a byte from 0x80 up, as Unicode's table 3-7
// of well-formed UTF-8 reads it (no overlong forms, no surrogates, nothing
// above U+10FFFF). When ill-formed, its length is that of its longest
// prefix that could still have been well-formed, at least one byte: the
// "maximal subpart" that Unicode recommends replacing by one U+FFFD.
[[nodiscard]] inline Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i == text.size()) return {i, false};
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (next < low || next > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

// A byte of UTF-8 that continues a character rather than starting one.
[[nodiscard]] inline bool continuesUtf8Character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The byte length of the character starting at `at`: the byte and the
// continuation bytes after it.
[[nodiscard]] inline std::size_t utf8CharacterLength(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && continuesUtf8Character(text[end])) ++end;
    return end - at;
}

} // namespace halvix
