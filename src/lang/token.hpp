#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvix {

// A location in the line-ending-normalised text of one source. The file is
// not part of it: whoever reports an error names the file.
struct SourceSpan {
    std::uint64_t startOffset = 0;
    std::int32_t startLine = 1;
    std::int32_t startColumn = 1;
    std::uint64_t endOffset = 0;
    std::int32_t endLine = 1;
    std::int32_t endColumn = 1;

    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Spans from the start of `first` to the end of `last`.
[[nodiscard]] inline SourceSpan spanBetween(const SourceSpan& first, const SourceSpan& last) {
    return {first.startOffset, first.startLine, first.startColumn,
            last.endOffset,    last.endLine,    last.endColumn};
}

// ORDER TOKENKIND: the numbering is part of the language's interface.
enum class TokenKind : std::uint8_t {
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    Comma,
    Dot,
    Minus,
    Plus,
    Slash,
    Star,
    Colon,
    AndAnd,
    OrOr,
    Semicolon,
    Bang,
    BangEqual,
    Equal,
    EqualEqual,
    Greater,
    GreaterEqual,
    Less,
    LessEqual,
    Identifier,
    String,
    Number,
    Let,
    Const,
    Func,
    Route,
    Component,
    If,
    Else,
    While,
    Loop,
    Break,
    Continue,
    Import,
    Html,
    Return,
    True,
    False,
    Newline,
    EndOfInput,
};

inline constexpr int kTokenKindCount = static_cast<int>(TokenKind::EndOfInput) + 1;

// The enumerator's name, such as "LeftParen".
[[nodiscard]] std::string_view tokenKindName(TokenKind kind);

struct Token {
    TokenKind kind = TokenKind::EndOfInput;
    std::string lexeme; // for strings, the decoded contents
    SourceSpan span;
    // For identifiers from the lexer, hashName(lexeme), so scopes need not
    // hash a name on every lookup; 0 when not computed.
    std::size_t nameHash = 0;
};

} // namespace halvix
