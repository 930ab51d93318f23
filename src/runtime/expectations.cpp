#include "runtime/expectations.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace halvix {
namespace {

// Texts longer than this, or of several lines, are compared line by line.
constexpr std::size_t kShortText = 80;
// How much of a long line is shown on each side of its first difference.
constexpr std::size_t kShownAround = 30;

std::string shown(const Value& value) {
    std::string text;
    value.appendTo(text, Value::Strings::Quoted);
    return text;
}

std::string shownText(std::string_view text) { return shown(Value(std::string(text))); }

bool isLongText(const std::string& text) {
    return text.size() > kShortText || text.find('\n') != std::string::npos;
}

// Where two texts first differ, counted from 1.
struct TextPosition {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 1;
};

TextPosition firstDifference(std::string_view a, std::string_view b) {
    TextPosition at;
    const auto [end, ignored] =
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
    at.offset = static_cast<std::size_t>(end - a.begin());
    for (std::size_t i = 0; i < at.offset; ++i) {
        if (a[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// The line of `text` holding `offset`, cut down to the part around it.
std::string lineAround(std::string_view text, std::size_t offset) {
    const std::size_t newline = text.substr(0, offset).rfind('\n');
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t end = std::min(text.find('\n', offset), text.size());
    const std::string_view line = text.substr(start, end - start);
    const std::size_t column = offset - start;
    const std::size_t from = column > kShownAround ? column - kShownAround : 0;
    const std::string_view part = line.substr(from, 2 * kShownAround);
    return (from > 0 ? "..." : "") + shownText(part) +
           (from + part.size() < line.size() ? "..." : "");
}

std::string differenceLines(const std::string& heading, const std::string& actual,
                            const std::string& expected) {
    return heading + "\n  actual:   " + actual + "\n  expected: " + expected;
}

std::string textDifference(const std::string& actual, const std::string& expected) {
    const TextPosition at = firstDifference(actual, expected);
    return differenceLines("expect_equal: the texts differ at line " + std::to_string(at.line) +
                               ", column " + std::to_string(at.column),
                           lineAround(actual, at.offset), lineAround(expected, at.offset));
}

Value expect(Interpreter&, const std::vector<Value>& arguments, const SourceSpan& span) {
    if (arguments.empty() || arguments.size() > 2) {
        throw RuntimeError("expect() expects a condition and an optional message.", span);
    }
    if (arguments[0].isTruthy()) return Value();
    throw ExpectationFailure("expect: " + (arguments.size() == 2
                                               ? arguments[1].toString()
                                               : "the condition is " + shown(arguments[0])),
                             span);
}

Value expectEqual(Interpreter&, const std::vector<Value>& arguments, const SourceSpan& span) {
    if (arguments[0].equals(arguments[1])) return Value();
    throw ExpectationFailure(describeDifference(arguments[0], arguments[1]), span);
}

} // namespace

std::string describeDifference(const Value& actual, const Value& expected) {
    if (actual.isString() && expected.isString() &&
        (isLongText(actual.asString()) || isLongText(expected.asString()))) {
        return textDifference(actual.asString(), expected.asString());
    }
    return differenceLines("expect_equal: the values differ", shown(actual), shown(expected));
}

void defineExpectations(Interpreter& interpreter) {
    interpreter.defineNative("expect", std::nullopt, expect);
    interpreter.defineNative("expect_equal", 2, expectEqual);
}

} // namespace halvix
