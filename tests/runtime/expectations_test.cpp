#include "runtime/expectations.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

Value text(std::string_view value) { return Value(std::string(value)); }

TEST(Expectations, DescribeWhatDiffers) {
    const std::string longLine(100, 'a');
    // The 30 bytes shown before a difference, after the opening quote.
    const std::string shownTail = "\"" + std::string(30, 'a');
    const struct {
        std::string_view name;
        Value actual, expected;
        std::string report;
    } cases[] = {
        {"numbers", Value(std::int64_t{4}), Value(std::int64_t{5}),
         "expect_equal: the values differ\n  actual:   4\n  expected: 5"},
        {"a text and a number", text("1"), Value(std::int64_t{1}),
         "expect_equal: the values differ\n  actual:   \"1\"\n  expected: 1"},
        {"nil and a nested text", Value(), Value(Array{text("a\"b")}),
         "expect_equal: the values differ\n  actual:   nil\n  expected: [\"a\\\"b\"]"},
        {"lines", text("one\ntwo\nthree"), text("one\ntwo\nthree!"),
         "expect_equal: the texts differ at line 3, column 6\n"
         "  actual:   \"three\"\n  expected: \"three!\""},
        {"a missing last line", text("one\n"), text("one\ntwo"),
         "expect_equal: the texts differ at line 2, column 1\n"
         "  actual:   \"\"\n  expected: \"two\""},
        {"a long line", text(longLine + "b"), text(longLine + "c"),
         "expect_equal: the texts differ at line 1, column 101\n  actual:   ..." + shownTail +
             "b\"\n  expected: ..." + shownTail + "c\""},
        {"a long line cut at both ends", text(longLine + "b" + longLine), text(longLine),
         "expect_equal: the texts differ at line 1, column 101\n  actual:   ..." + shownTail + "b" +
             std::string(29, 'a') + "\"...\n  expected: ..." + shownTail + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeDifference(c.actual, c.expected), c.report) << c.name;
    }
}

} // namespace
} // namespace halvix
