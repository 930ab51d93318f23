#include "lang/error_caret.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

TEST(ErrorCaret, PointsAtTheLineAndColumn) {
    struct Case {
        std::string_view label;
        std::string file;
        std::string text;
        std::int32_t line;
        std::int32_t column;
        std::string_view expected;
    };
    const Case cases[] = {
        {"second line", "app/x.hvx", "let a = 1\nlet = 2\n", 2, 5,
         "app/x.hvx:2:5: Broken.\n\nlet = 2\n    ^"},
        {"no name", "", "let = 1", 1, 5, "<memory>:1:5: Broken.\n\nlet = 1\n    ^"},
        {"first column", "a.hvx", "= 1", 1, 1, "a.hvx:1:1: Broken.\n\n= 1\n^"},
        {"carriage return kept", "a.hvx", "x =\r\n", 1, 4, "a.hvx:1:4: Broken.\n\nx =\r\n   ^"},
        {"empty line", "a.hvx", "let a\n\nlet b", 2, 1, "a.hvx:2:1: Broken."},
        {"past the last line", "a.hvx", "let a\n", 3, 1, "a.hvx:3:1: Broken."},
        {"after the last line feed", "a.hvx", "let a\n", 2, 1, "a.hvx:2:1: Broken."},
        {"no line", "a.hvx", "let a", 0, 0, "a.hvx:0:0: Broken."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SourceSpan span;
        span.startLine = c.line;
        span.startColumn = c.column;
        EXPECT_EQ(formatParseError(c.file, c.text, ParseError("Broken.", span)), c.expected);
    }
}

} // namespace
} // namespace halvix
