#pragma once

#include "base/keyed_hash.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvix {

// A location in the line-ending-normalised text of one source, and the
// file it is in: its name relative to the project (from internSourceName,
// so it lives as long as the program), fragmentSourceName() for a fragment
// not placed yet, or null for a text without a file.
struct SourceSpan {
    std::uint64_t startOffset = 0;
    std::int32_t startLine = 1;
    std::int32_t startColumn = 1;
    std::uint64_t endOffset = 0;
    std::int32_t endLine = 1;
    std::int32_t endColumn = 1;
    const std::string* file = nullptr;

    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Spans from the start of `first` to the end of `last`.
[[nodiscard]] inline SourceSpan spanBetween(const SourceSpan& first, const SourceSpan& last) {
    return {first.startOffset, first.startLine, first.startColumn, last.endOffset,
            last.endLine,      last.endColumn,  first.file};
}

// The one lasting copy of a file name, for spans to point at. Names are few
// (the files of one project) and kept for the process's life.
[[nodiscard]] const std::string* internSourceName(std::string_view name);
// The name of a fragment's text (an html block, a component), whose spans
// count from the fragment's start until they are placed in the file that
// holds it (HalvixError::relocate).
[[nodiscard]] const std::string* fragmentSourceName();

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
    HtmlText,
    Newline,
    EndOfInput,
    // Added after the first numbering, so the kinds above keep their numbers.
    Percent,
    Question,
    PlusEqual,
    MinusEqual,
    StarEqual,
    SlashEqual,
    PercentEqual,
};

inline constexpr int kTokenKindCount = static_cast<int>(TokenKind::PercentEqual) + 1;

// The enumerator's name, such as "LeftParen".
[[nodiscard]] std::string_view tokenKindName(TokenKind kind);

struct Token {
    TokenKind kind = TokenKind::EndOfInput;
    std::string lexeme; // for strings, the decoded contents
    SourceSpan span;
    // For identifiers from the lexer, keyedHash(lexeme), so scopes need not
    // hash a name on every lookup; 0 when not computed.
    std::size_t nameHash = 0;

    // keyedHash(lexeme), computed here only when the lexer did not.
    [[nodiscard]] std::size_t hash() const { return nameHash != 0 ? nameHash : keyedHash(lexeme); }
};

} // namespace halvix
