#pragma once

// Small text helpers shared by the request framer and the body parsers.
#include "base/hex.hpp"
#include "base/http.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace halvix::server {

[[nodiscard]] constexpr bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] inline std::string_view dropTrailingReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

[[nodiscard]] inline std::string_view dropLeadingSpace(std::string_view value) {
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

// Optional white space around list items and field values: spaces and tabs.
[[nodiscard]] inline std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `visit` with each piece of `text` between separators.
template <typename Visit>
void forEachPiece(std::string_view text, char separator, Visit&& visit) {
    for (;;) {
        const std::size_t end = text.find(separator);
        visit(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// A header line split at its colon: (lower-cased name, value without one
// leading space).
[[nodiscard]] inline std::pair<std::string, std::string> splitHeader(std::string_view line,
                                                                     std::size_t colon) {
    return {lowerCase(line.substr(0, colon)),
            std::string(dropLeadingSpace(line.substr(colon + 1)))};
}

} // namespace halvix::server
