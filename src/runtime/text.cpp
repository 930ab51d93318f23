/*
 * Escapes text for HTML and URLs, reverses URL escaping, and sorts string lists without repeats.
 * Text is handled byte by byte, so a UTF-8 character passes through the HTML escaper unchanged but
 * becomes one %XX per byte in a URL.
 */
#include "runtime/text.hpp"

#include "lang/hex.hpp"

#include <algorithm>
#include <cctype>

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

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plus == PlusSign::MeansSpace) {
            decoded += ' ';
            continue;
        }
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // The loop keeps i below the size, so the subtraction cannot wrap. With "%4" at the end
        // only 2 bytes are left, and the result is nothing instead of a read past the text.
        if (text.size() - i < 3) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string percentEncode(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // from 0x80 up.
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
    // std::unique drops only neighbouring repeats, so the sort must come first.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

} // namespace halvix
