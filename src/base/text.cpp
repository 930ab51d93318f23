#include "base/text.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace halvix {

void appendEscapedHtml(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

std::string escapeHtml(std::string_view text) {
    std::string escaped;
    appendEscapedHtml(escaped, text);
    return escaped;
}

namespace {

// The two bytes after a '%' as strtol reads them in base 16.
char readEscapeAsStrtol(std::string_view digits) {
    std::size_t at = 0;
    while (at < digits.size() && isCSpace(digits[at])) ++at;
    bool negative = false;
    if (at < digits.size() && (digits[at] == '+' || digits[at] == '-'))
        negative = digits[at++] == '-';
    if (at == digits.size() || hexDigit(digits[at]) < 0) throw std::invalid_argument("stoi");
    int value = 0;
    for (; at < digits.size() && hexDigit(digits[at]) >= 0; ++at)
        value = value * 16 + hexDigit(digits[at]);
    return static_cast<char>(static_cast<unsigned char>(negative ? -value : value));
}

// The byte of the escape at text[at] ('%'), or nothing when it is loose
// and `loose` refuses it; `length` is set to the bytes it takes.
std::optional<char> readEscape(std::string_view text, std::size_t at, LooseEscapes loose,
                               std::size_t& length) {
    const std::size_t left = text.size() - at - 1;
    if (loose == LooseEscapes::ReadAsStrtol) {
        if (left < 2) {
            length = 1;
            return '%';
        }
        length = 3;
        return readEscapeAsStrtol(text.substr(at + 1, 2));
    }
    if (left < 2) return std::nullopt;
    const int high = hexDigit(text[at + 1]);
    const int low = hexDigit(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    length = 3;
    return static_cast<char>(high * 16 + low);
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus, LooseEscapes loose) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '+' && plus == PlusSign::MeansSpace) {
            decoded += ' ';
            ++i;
        } else if (text[i] != '%') {
            decoded += text[i++];
        } else {
            std::size_t length = 0;
            const std::optional<char> byte = readEscape(text, i, loose, length);
            if (!byte) return std::nullopt;
            decoded += *byte;
            i += length;
        }
    }
    return decoded;
}

std::string percentEncode(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            appendUpperHex(encoded, byte);
        }
    }
    return encoded;
}

void sortUnique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

} // namespace halvix
