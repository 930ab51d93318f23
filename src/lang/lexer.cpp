#include "lang/lexer.hpp"

#include "base/keyed_hash.hpp"

#include "lang/errors.hpp"
#include "lang/html_text.hpp"

#include <array>

namespace halvix {
namespace {

struct Keyword {
    std::string_view text;
    TokenKind kind;
};

// Shared, read-only and made at compile time: one table for every lexer,
// grouped by first letter so a name is compared with at most three words.
constexpr std::array<Keyword, 16> kKeywords = {{
    {"break", TokenKind::Break},
    {"component", TokenKind::Component},
    {"const", TokenKind::Const},
    {"continue", TokenKind::Continue},
    {"else", TokenKind::Else},
    {"false", TokenKind::False},
    {"func", TokenKind::Func},
    {"html", TokenKind::Html},
    {"if", TokenKind::If},
    {"import", TokenKind::Import},
    {"let", TokenKind::Let},
    {"loop", TokenKind::Loop},
    {"return", TokenKind::Return},
    {"route", TokenKind::Route},
    {"true", TokenKind::True},
    {"while", TokenKind::While},
}};

// Tells keywords from identifiers by comparing the whole name with the few entries that share its
// first letter. The name must not be empty, since name[0] is read at once.
TokenKind nameKind(std::string_view name) {
    // Where each first letter's keywords begin in the table, and how many.
    struct Group {
        std::uint8_t first;
        std::uint8_t count;
    };
    static constexpr auto kGroups = [] {
        std::array<Group, 26> groups{};
        for (std::uint8_t i = 0; i < kKeywords.size(); ++i) {
            Group& group = groups[static_cast<std::size_t>(kKeywords[i].text[0] - 'a')];
            // Records only the index of a letter's first entry, so entries with the same first
            // letter must stay next to each other in kKeywords. For 'c' this gives first 1 and
            // count 3: component, const, continue.
            if (group.count == 0) group.first = i;
            ++group.count;
        }
        return groups;
    }();
    if (name[0] < 'a' || name[0] > 'z') return TokenKind::Identifier;
    const Group group = kGroups[static_cast<std::size_t>(name[0] - 'a')];
    for (std::uint8_t i = group.first; i < group.first + group.count; ++i) {
        if (kKeywords[i].text == name) return kKeywords[i].kind;
    }
    return TokenKind::Identifier;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }

std::string normaliseLineEndings(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            result += text[i];
            continue;
        }
        result += '\n';
        // Takes the line feed of a CRLF pair along, so "a\r\n\rb" becomes "a\n\nb": one break for
        // the pair, one for the lone carriage return.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return result;
}

// An arithmetic operator, or EndOfInput; `compound` picks its "op=" form.
TokenKind arithmeticKind(char c, bool compound) {
    switch (c) {
    case '-': return compound ? TokenKind::MinusEqual : TokenKind::Minus;
    case '+': return compound ? TokenKind::PlusEqual : TokenKind::Plus;
    case '*': return compound ? TokenKind::StarEqual : TokenKind::Star;
    case '/': return compound ? TokenKind::SlashEqual : TokenKind::Slash;
    case '%': return compound ? TokenKind::PercentEqual : TokenKind::Percent;
    default: return TokenKind::EndOfInput;
    }
}

TokenKind singleCharacterKind(char c) {
    switch (c) {
    case '(': return TokenKind::LeftParen;
    case ')': return TokenKind::RightParen;
    case '{': return TokenKind::LeftBrace;
    case '}': return TokenKind::RightBrace;
    case '[': return TokenKind::LeftBracket;
    case ']': return TokenKind::RightBracket;
    case ',': return TokenKind::Comma;
    case '.': return TokenKind::Dot;
    case ':': return TokenKind::Colon;
    case '?': return TokenKind::Question;
    case ';': return TokenKind::Semicolon;
    default: return TokenKind::EndOfInput;
    }
}

} // namespace

Lexer::Lexer(std::string_view source, const std::string* file, TextOrigin origin)
    : source_(source), file_(file), origin_(origin) {
    if (source.find('\r') != std::string_view::npos) {
        normalised_ = normaliseLineEndings(source);
        // The view now points into this object's own string, so a member-by-member copy of the
        // lexer would still view the first one's text.
        source_ = normalised_;
    }
    rewind();
}

std::vector<Token> Lexer::scanTokens() {
    rewind();
    std::vector<Token> tokens;
    do {
        tokens.push_back(nextToken());
    } while (tokens.back().kind != TokenKind::EndOfInput);
    return tokens;
}

Token Lexer::nextToken() {
    Token token;
    nextToken(token);
    return token;
}

void Lexer::nextToken(Token& token) {
    if (htmlBlock_ == HtmlBlockState::AfterBrace) {
        start_ = current_;
        scanHtmlText(token);
        return;
    }
    while (!atEnd()) {
        start_ = current_;
        if (scanToken(token)) {
            if (htmlBlock_ != HtmlBlockState::None || token.kind == TokenKind::Html) {
                noteHtmlBlock(token.kind);
            }
            return;
        }
    }
    start_ = current_;
    fill(token, TokenKind::EndOfInput, {});
}

char Lexer::advance() {
    const char c = source_[current_.offset++];
    // Columns count bytes and start again at 1 after a line feed.
    if (c == '\n') {
        ++current_.line;
        current_.column = 1;
    } else {
        ++current_.column;
    }
    return c;
}

bool Lexer::match(char expected) {
    if (atEnd() || source_[current_.offset] != expected) return false;
    advance();
    return true;
}

SourceSpan Lexer::currentSpan() const {
    return {start_.offset, start_.line,     start_.column, current_.offset,
            current_.line, current_.column, file_};
}

void Lexer::fill(Token& token, TokenKind kind) const {
    fill(token, kind, source_.substr(start_.offset, current_.offset - start_.offset));
}

void Lexer::fill(Token& token, TokenKind kind, std::string_view lexeme) const {
    token.kind = kind;
    token.lexeme.assign(lexeme);
    token.span = currentSpan();
    // Only identifiers are hashed; tokens filled here with another kind get 0.
    token.nameHash = kind == TokenKind::Identifier ? keyedHash(lexeme) : 0;
}

void Lexer::fail(const std::string& message) const { throw LexError(message, currentSpan()); }

bool Lexer::scanToken(Token& token) {
    const char c = advance();
    switch (c) {
    case '\n': fill(token, TokenKind::Newline, "\\n"); return true;
    case ' ':
    case '\t': return false;
    case '/':
        if (!match('/')) break;
        while (!atEnd() && peek() != '\n') advance();
        return false;
    case '!': fill(token, match('=') ? TokenKind::BangEqual : TokenKind::Bang); return true;
    case '=': fill(token, match('=') ? TokenKind::EqualEqual : TokenKind::Equal); return true;
    case '>': fill(token, match('=') ? TokenKind::GreaterEqual : TokenKind::Greater); return true;
    case '<': fill(token, match('=') ? TokenKind::LessEqual : TokenKind::Less); return true;
    case '&':
        if (!match('&')) fail("Unexpected character '&'.");
        fill(token, TokenKind::AndAnd);
        return true;
    case '|':
        if (!match('|')) fail("Unexpected character '|'.");
        fill(token, TokenKind::OrOr);
        return true;
    case '"': scanString(token); return true;
    default: break;
    }
    if (const TokenKind kind = singleCharacterKind(c); kind != TokenKind::EndOfInput) {
        fill(token, kind);
    } else if (arithmeticKind(c, false) != TokenKind::EndOfInput) {
        fill(token, arithmeticKind(c, match('=')));
    } else if (isDigit(c)) {
        scanNumber(token);
    } else if (isAlpha(c)) {
        scanName(token);
    } else {
        fail(std::string("Unexpected character '") + c + "'.");
    }
    return true;
}

void Lexer::scanName(Token& token) {
    while (isAlphaNumeric(peek())) advance();
    const std::string_view name(source_.data() + start_.offset, current_.offset - start_.offset);
    fill(token, nameKind(name));
}

void Lexer::noteHtmlBlock(TokenKind kind) {
    if (kind == TokenKind::Html) {
        htmlBlock_ = HtmlBlockState::AfterKeyword;
    } else {
        htmlBlock_ = htmlBlock_ == HtmlBlockState::AfterKeyword && kind == TokenKind::LeftBrace
                         ? HtmlBlockState::AfterBrace
                         : HtmlBlockState::None;
    }
}

// Everything up to the brace that closes the block, or to the end of the
// text when none does (the parser reports the missing brace).
void Lexer::scanHtmlText(Token& token) {
    htmlBlock_ = HtmlBlockState::None;
    const std::uint64_t end = htmlTextEnd(source_, current_.offset);
    while (current_.offset < end) advance();
    fill(token, TokenKind::HtmlText);
}

// number -> digits ( "." digits )? ( ("e" | "E") ("+" | "-")? digits )?
// The parser reads digits with a fraction or an exponent as a float.
void Lexer::scanNumber(Token& token) {
    while (isDigit(peek())) advance();
    scanFraction();
    scanExponent();
    fill(token, TokenKind::Number);
}

void Lexer::scanFraction() {
    if (peek() != '.' || !isDigit(peekAt(1))) return;
    advance();
    while (isDigit(peek())) advance();
}

void Lexer::scanExponent() {
    if (peek() != 'e' && peek() != 'E') return;
    const std::size_t sign = peekAt(1) == '+' || peekAt(1) == '-' ? 1 : 0;
    if (!isDigit(peekAt(1 + sign))) return;
    for (std::size_t i = 0; i <= sign; ++i) advance();
    while (isDigit(peek())) advance();
}

// Decodes the literal straight into the token's lexeme, after the opening quote has been read. The
// lexeme holds the contents without quotes and with escapes replaced, while the span still covers
// the quotes.
void Lexer::scanString(Token& token) {
    std::string& contents = token.lexeme;
    contents.clear();
    for (;;) {
        // A raw line break ends the search too, so a missing quote is reported on its own line.
        if (atEnd() || peek() == '\n') fail("Unterminated string literal.");
        const char c = advance();
        if (c == '"') break;
        if (c != '\\') {
            contents += c;
            continue;
        }
        if (atEnd()) fail("Unterminated string escape sequence.");
        const char escaped = advance();
        switch (escaped) {
        case '"': contents += '"'; break;
        case '\\': contents += '\\'; break;
        case 'n': contents += '\n'; break;
        case 't': contents += '\t'; break;
        default: fail(std::string("Unsupported escape sequence '\\") + escaped + "'.");
        }
    }
    token.kind = TokenKind::String;
    token.span = currentSpan();
}

} // namespace halvix
