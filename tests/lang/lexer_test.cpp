#include "lang/errors.hpp"
#include "lang/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

// Joins the kinds with spaces and adds the text just for identifiers, strings and numbers, so "-3"
// becomes "Minus Number(3) EndOfInput". The text of other tokens isn't compared by tests that use
// this form.
std::string describe(const std::vector<Token>& tokens) {
    std::string text;
    for (const Token& token : tokens) {
        if (!text.empty()) text += ' ';
        text += tokenKindName(token.kind);
        if (token.kind == TokenKind::Identifier || token.kind == TokenKind::String ||
            token.kind == TokenKind::Number) {
            text += "(" + token.lexeme + ")";
        }
    }
    return text;
}

std::string scan(std::string_view source) { return describe(Lexer(source).scanTokens()); }

TEST(Lexer, ScansKindsAndLexemes) {
    struct Case {
        std::string_view source;
        std::string_view tokens;
    };
    const Case cases[] = {
        {"", "EndOfInput"},
        {"( ) { } [ ] , . - + / * : ; ! != = == > >= < <= && ||",
         "LeftParen RightParen LeftBrace RightBrace LeftBracket RightBracket Comma Dot Minus Plus "
         "Slash Star Colon Semicolon Bang BangEqual Equal EqualEqual Greater GreaterEqual Less "
         "LessEqual AndAnd OrOr EndOfInput"},
        {"let const func route component if else while loop break continue import html return "
         "true false",
         "Let Const Func Route Component If Else While Loop Break Continue Import Html Return True "
         "False EndOfInput"},
        {"route123 _x Route ROUTE method nil",
         "Identifier(route123) Identifier(_x) Identifier(Route) "
         "Identifier(ROUTE) Identifier(method) Identifier(nil) "
         "EndOfInput"},
        {"007 1.5 12ab", "Number(007) Number(1.5) Number(12) Identifier(ab) EndOfInput"},
        // A float needs a digit after its point and in its exponent; other
        // text after the digits is scanned as before.
        {"2.5E-4 1e3 0.5e+2", "Number(2.5E-4) Number(1e3) Number(0.5e+2) EndOfInput"},
        {"1.e3 2.x x.1 1..2",
         "Number(1) Dot Identifier(e3) Number(2) Dot Identifier(x) Identifier(x) Dot Number(1) "
         "Number(1) Dot Dot Number(2) EndOfInput"},
        {"1e 1e+ 2E-x", "Number(1) Identifier(e) Number(1) Identifier(e) Plus Number(2) "
                        "Identifier(E) Minus Identifier(x) EndOfInput"},
        {"-3", "Minus Number(3) EndOfInput"},
        {"a // comment\n\nb", "Identifier(a) Newline Newline Identifier(b) EndOfInput"},
        {"a\r\nb\rc", "Identifier(a) Newline Identifier(b) Newline Identifier(c) EndOfInput"},
        {"x\n", "Identifier(x) Newline EndOfInput"},
        {"a/b", "Identifier(a) Slash Identifier(b) EndOfInput"},
        {"\"a\\\"b\\\\c\\n\"", "String(a\"b\\c\n) EndOfInput"},
        {"\"tab\\there\"", "String(tab\there) EndOfInput"},
        {"\"h\xC3\xA9\"", "String(h\xC3\xA9) EndOfInput"},
        {"html { it's #1 {x} } y", "Html LeftBrace HtmlText RightBrace Identifier(y) EndOfInput"},
        {"html {}", "Html LeftBrace HtmlText RightBrace EndOfInput"},
        {"html {", "Html LeftBrace HtmlText EndOfInput"},
        {"html\n{ }", "Html Newline LeftBrace RightBrace EndOfInput"},
        {"html x { }", "Html Identifier(x) LeftBrace RightBrace EndOfInput"},
        {"% ? += -= *= /= %=",
         "Percent Question PlusEqual MinusEqual StarEqual SlashEqual PercentEqual EndOfInput"},
        {"a%b?c:d", "Identifier(a) Percent Identifier(b) Question Identifier(c) Colon "
                    "Identifier(d) EndOfInput"},
        {"a+ =b", "Identifier(a) Plus Equal Identifier(b) EndOfInput"},
        {"a/=b//=c", "Identifier(a) SlashEqual Identifier(b) EndOfInput"},
        {"x-==1", "Identifier(x) MinusEqual Equal Number(1) EndOfInput"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(scan(c.source), c.tokens);
    }
}

TEST(Lexer, NewlineTokenCarriesBackslashN) {
    const std::vector<Token> tokens = Lexer("\n").scanTokens();
    ASSERT_EQ(tokens.size(), 2U);
    // The lexeme is two characters, a backslash and an n, not a real line break.
    EXPECT_EQ(tokens[0].lexeme, "\\n");
    EXPECT_EQ(tokens[0].span, (SourceSpan{0, 1, 1, 1, 2, 1}));
    EXPECT_EQ(tokens[1].span, (SourceSpan{1, 2, 1, 1, 2, 1}));
}

TEST(Lexer, TracksOffsetsLinesAndColumns) {
    struct Case {
        std::string_view source;
        std::size_t token;
        SourceSpan span;
    };
    // In "a\r\nb" the b has offset 2, not 3, because "\r\n" has already become one character. A
    // tab counts as one column, so the name after two tabs starts at column 3.
    const Case cases[] = {
        {"", 0, {0, 1, 1, 0, 1, 1}},          {"a\nb\n\t\tname", 4, {6, 3, 3, 10, 3, 7}},
        {"a\r\nb", 2, {2, 2, 1, 3, 2, 2}},    {"a\rb", 2, {2, 2, 1, 3, 2, 2}},
        {"  \"s\" x", 0, {2, 1, 3, 5, 1, 6}}, {"x >= 10", 1, {2, 1, 3, 4, 1, 5}},
        {"x", 1, {1, 1, 2, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::vector<Token> tokens = Lexer(c.source).scanTokens();
        ASSERT_GT(tokens.size(), c.token);
        EXPECT_EQ(tokens[c.token].span, c.span);
    }
}

TEST(Lexer, NormalisesLineEndingsInItsSource) {
    EXPECT_EQ(Lexer("a\r\nb\rc\n").source(), "a\nb\nc\n");
}

TEST(Lexer, RescanStartsOver) {
    Lexer lexer("a b");
    // If the second scan went on from where the first stopped, it would find nothing but the end
    // of input.
    EXPECT_EQ(describe(lexer.scanTokens()), describe(lexer.scanTokens()));
}

TEST(Lexer, ReportsErrorsAtTheFailingToken) {
    struct Case {
        std::string_view source;
        std::string_view message;
        SourceSpan span;
    };
    const Case cases[] = {
        {"a & b", "Unexpected character '&'.", {2, 1, 3, 3, 1, 4}},
        {"a | b", "Unexpected character '|'.", {2, 1, 3, 3, 1, 4}},
        {"x\n  #", "Unexpected character '#'.", {4, 2, 3, 5, 2, 4}},
        {"'", "Unexpected character '''.", {0, 1, 1, 1, 1, 2}},
        {"\"abc", "Unterminated string literal.", {0, 1, 1, 4, 1, 5}},
        {"\"ab\ncd\"", "Unterminated string literal.", {0, 1, 1, 3, 1, 4}},
        {"\"ab\\", "Unterminated string escape sequence.", {0, 1, 1, 4, 1, 5}},
        {"\"\\r\"", "Unsupported escape sequence '\\r'.", {0, 1, 1, 3, 1, 4}},
        {"\"\\\n\"", "Unsupported escape sequence '\\\n'.", {0, 1, 1, 3, 2, 1}},
        {"\f", "Unexpected character '\f'.", {0, 1, 1, 1, 1, 2}},
        {"\xC3", "Unexpected character '\xC3'.", {0, 1, 1, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            (void)Lexer(c.source).scanTokens();
            // Reached just when scanning raised nothing; without it, a row whose error has
            // vanished would pass.
            ADD_FAILURE() << "no error";
        } catch (const LexError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.span(), c.span);
        }
    }
}

} // namespace
} // namespace halvix
