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
            if (const std::size_t after = afterTemplateCode(at); after != kNone) {
                at = after;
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
    static constexpr std::size_t kNone = std::string_view::npos;

    // After the `{{ expression }}` or `{% directive %}` at `at`, which the
    // template compiler ends at the first closer, whatever it stands in; kNone
    // when there is none at `at`. An opener never closed is passed over: the
    // template compiler names its place, which beats a missing brace.
    [[nodiscard]] std::size_t afterTemplateCode(std::size_t at) const {
        if (text_[at] != '{' || at + 1 >= text_.size()) return kNone;
        const char kind = text_[at + 1];
        if (kind != '{' && kind != '%') return kNone;
        const std::size_t close = text_.find(kind == '{' ? "}}" : "%}", at + 2);
        return close == kNone ? at + 2 : close + 2;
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
            if (const std::size_t after = afterTemplateCode(at); after != kNone) {
                at = after;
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
