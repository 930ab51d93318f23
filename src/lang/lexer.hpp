#pragma once

#include "lang/token.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvix {

// Where a text begins in its file: a template expression is a piece of a
// larger text, and its spans count the lines and columns of the whole.
struct TextOrigin {
    std::int32_t line = 1;
    std::int32_t column = 1;
};

// Turns one script source into tokens. Line breaks are tokens: the parser
// ends statements on them. The first lexical error abandons the whole text.
class Lexer {
public:
    // Normalises CRLF and lone CR to LF at once. Text without carriage
    // returns is read in place, so it must outlive the lexer. Spans name
    // `file` (interned, or null).
    explicit Lexer(std::string_view source, const std::string* file = nullptr,
                   TextOrigin origin = {});
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // The complete token list, ending with the single EndOfInput token.
    // Throws LexError. Calling it again rescans from the beginning.
    [[nodiscard]] std::vector<Token> scanTokens();

    // Streaming: the next token from the start or from the last one returned;
    // EndOfInput again once the text is used up. Throws LexError. The second
    // form fills `token` in place, reusing its storage.
    [[nodiscard]] Token nextToken();
    void nextToken(Token& token);
    void rewind() {
        start_ = current_ = Position{0, origin_.line, origin_.column};
        htmlBlock_ = HtmlBlockState::None;
    }

    // The normalised text that offsets refer to.
    [[nodiscard]] std::string_view source() const { return source_; }

private:
    // `html {` is followed by template text, read as one HtmlText token.
    enum class HtmlBlockState : std::uint8_t { None, AfterKeyword, AfterBrace };

    struct Position {
        std::uint64_t offset = 0;
        std::int32_t line = 1;
        std::int32_t column = 1;
    };

    // Scans from current_; false when only blanks or a comment were passed.
    bool scanToken(Token& token);
    void scanString(Token& token);
    void scanName(Token& token);
    void scanHtmlText(Token& token);
    void noteHtmlBlock(TokenKind kind);
    void scanNumber(Token& token);
    // Consumes `.digits` or an exponent when one follows; leaves the text
    // alone otherwise, so `1.e3` and `2.name` stay member accesses.
    void scanFraction();
    void scanExponent();

    [[nodiscard]] bool atEnd() const { return current_.offset >= source_.size(); }
    [[nodiscard]] char peek() const { return atEnd() ? '\0' : source_[current_.offset]; }
    [[nodiscard]] char peekAt(std::size_t ahead) const {
        const std::size_t at = current_.offset + ahead;
        return at < source_.size() ? source_[at] : '\0';
    }
    char advance();
    bool match(char expected);

    // Sets the token to `kind` spanning start_ to current_, with the source
    // text, or `lexeme`, as its lexeme.
    void fill(Token& token, TokenKind kind) const;
    void fill(Token& token, TokenKind kind, std::string_view lexeme) const;
    [[nodiscard]] SourceSpan currentSpan() const;
    [[noreturn]] void fail(const std::string& message) const;

    std::string normalised_; // only when the text had carriage returns
    std::string_view source_;
    const std::string* file_;
    TextOrigin origin_;
    Position start_;
    Position current_;
    HtmlBlockState htmlBlock_ = HtmlBlockState::None;
};

} // namespace halvix
