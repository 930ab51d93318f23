#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

// Space, tab, carriage return and line feed: what lines, directives and
// cookie pieces are trimmed of, and JSON's white space (RFC 8259 section 2).
[[nodiscard]] constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

[[nodiscard]] constexpr std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

[[nodiscard]] inline std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether `text` is `lower` (written in lower case) in any case.
[[nodiscard]] inline bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The six bytes C's isspace accepts in the "C" locale.
[[nodiscard]] constexpr bool isCSpace(char c) { return isBlank(c) || c == '\v' || c == '\f'; }

// U+FEFF in UTF-8: the byte order mark some editors put before a text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[nodiscard]] constexpr std::string_view withoutByteOrderMark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

// Appends `text` with &, <, >, " and ' written as &amp;, &lt;, &gt;,
// &quot; and &#39;: safe inside HTML text and quoted attribute values.
void appendEscapedHtml(std::string& out, std::string_view text);
[[nodiscard]] std::string escapeHtml(std::string_view text);

// Whether a plus sign in percent-encoded text is itself (URL paths) or a
// space (form fields and query strings).
enum class PlusSign : bool { Stays, MeansSpace };
// How an escape that is not '%' and two hexadecimal digits reads.
enum class LooseEscapes : bool {
    // The text is refused: percentDecode gives nothing.
    Refused,
    // As form fields have always read: a '%' with fewer than two bytes
    // after it stays itself; otherwise the two bytes are read as strtol
    // reads base 16 (white space and a sign first, then digits up to the
    // first non-digit, only the low 8 bits counting), and two bytes with
    // no digit throw std::invalid_argument("stoi").
    ReadAsStrtol,
};
// `text` with each "%XX" turned into its byte: "%C3%A9" gives the two bytes
// of é. A loose escape is read as `loose` says.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, PlusSign plus,
                                                       LooseEscapes loose = LooseEscapes::Refused);
// Every byte except letters, digits and - _ . ~ written as "%XX": safe in
// any part of a URL.
[[nodiscard]] std::string percentEncode(std::string_view text);

// Sorts the texts and drops repetitions.
void sortUnique(std::vector<std::string>& texts);

} // namespace halvix
