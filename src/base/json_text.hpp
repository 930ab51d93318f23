#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace halvix {

// What the strings of a JSON text may hold. Utf8 is JSON: ill-formed UTF-8
// is refused when read and written as U+FFFD. Bytes keeps byte strings
// exactly, ill-formed UTF-8 included, for data the program stores and reads
// back itself (session values); text written so is JSON only when its
// strings are UTF-8.
enum class JsonStrings : bool { Utf8, Bytes };

// How the bytes of a string are read and written (RFC 8259 section 7).
enum class JsonStringByte : unsigned char { Plain, Quote, Backslash, Control, NonAscii };

inline constexpr std::array<JsonStringByte, 256> kJsonStringBytes = [] {
    std::array<JsonStringByte, 256> kinds{};
    for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
        kinds[byte] = byte < 0x20   ? JsonStringByte::Control
                      : byte < 0x80 ? JsonStringByte::Plain
                                    : JsonStringByte::NonAscii;
    }
    kinds['"'] = JsonStringByte::Quote;
    kinds['\\'] = JsonStringByte::Backslash;
    return kinds;
}();

[[nodiscard]] inline JsonStringByte jsonStringByte(char c) {
    return kJsonStringBytes[static_cast<unsigned char>(c)];
}

// The one-letter escapes and the bytes they stand for.
inline constexpr std::pair<char, char> kJsonShortEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
};

// Appends `text` as a JSON string, quotes included: the quote, the
// backslash and every control byte escaped (JSON allows no raw control
// byte in a string), with a one-letter escape where there is one and
// \u00xx otherwise; each ill-formed UTF-8 sequence as U+FFFD unless
// `strings` keeps bytes; every other byte as it is. A line a request or a
// script wrote into so always parses.
void appendJsonString(std::string& out, std::string_view text,
                      JsonStrings strings = JsonStrings::Utf8);

} // namespace halvix
