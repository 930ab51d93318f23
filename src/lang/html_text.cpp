#include "lang/html_text.hpp"

namespace halvix {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the text of one html block, one construct at a time.
class HtmlTextScanner {
public:
    explicit HtmlTextScanner(std::string_view text) : text_(text) {}

    std::size_t endFrom(std::size_t at) {
        int depth = 1;
        bool inTag = false;
        while (at < text_.size()) {
            const char c = text_[at];
            if (startsTemplateCode(at)) {
                at = afterTemplateCode(at);
            } else if (c == '"' || (c == '\'' && inTag)) {
                at = inTag ? afterAttributeValue(at) : afterLineQuote(at);
            } else {
                if (c == '}' && --depth == 0) return at;
                if (c == '{') ++depth;
                if (c == '<' && startsTag(at)) inTag = true;
                if (c == '>') inTag = false;
                ++at;
            }
        }
        return text_.size();
    }

private:
    [[nodiscard]] bool startsTemplateCode(std::size_t at) const {
        return text_[at] == '{' && at + 1 < text_.size() &&
               (text_[at + 1] == '{' || text_[at + 1] == '%');
    }

    // `{{ expression }}` or `{% directive %}` at `at`: the template compiler
    // ends each at the first closer, whatever it stands in.
    [[nodiscard]] std::size_t afterTemplateCode(std::size_t at) const {
        const std::string_view closer = text_[at + 1] == '{' ? "}}" : "%}";
        const std::size_t close = text_.find(closer, at + 2);
        return close == std::string_view::npos ? text_.size() : close + 2;
    }

    // '<' and a letter or '/' open a tag, whose attribute values may be
    // quoted either way; a comment or doctype is running text.
    [[nodiscard]] bool startsTag(std::size_t at) const {
        return at + 1 < text_.size() && (isAsciiLetter(text_[at + 1]) || text_[at + 1] == '/');
    }

    // A quoted attribute value, which may span lines. A backslash keeps the
    // next byte from closing it, as the script reading of these blocks did.
    [[nodiscard]] std::size_t afterAttributeValue(std::size_t open) const {
        const char quote = text_[open];
        std::size_t at = open + 1;
        while (at < text_.size() && text_[at] != quote) {
            if (startsTemplateCode(at)) {
                at = afterTemplateCode(at);
            } else {
                at += text_[at] == '\\' ? 2 : 1;
            }
        }
        return at < text_.size() ? at + 1 : text_.size();
    }

    // A double quote in running text hides braces up to the next unescaped
    // double quote on its line; without one it is an ordinary character.
    [[nodiscard]] std::size_t afterLineQuote(std::size_t open) const {
        for (std::size_t at = open + 1; at < text_.size() && text_[at] != '\n'; ++at) {
            if (text_[at] == '\\') {
                ++at;
            } else if (text_[at] == '"') {
                return at + 1;
            }
        }
        return open + 1;
    }

    std::string_view text_;
};

} // namespace

std::size_t htmlTextEnd(std::string_view text, std::size_t from) {
    return HtmlTextScanner(text).endFrom(from);
}

} // namespace halvix
