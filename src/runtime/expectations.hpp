#pragma once

#include "lang/errors.hpp"
#include "lang/interpreter.hpp"

#include <string>

namespace halvix {

// A failed expect() or expect_equal(), located at the call: it ends the
// test it is in, as no catch takes it. The message is the report, one or
// more lines.
class ExpectationFailure final : public UncatchableError {
public:
    using UncatchableError::UncatchableError;
};

// expect(condition[, message]) and expect_equal(actual, expected).
void defineExpectations(Interpreter& interpreter);

// What expect_equal says of two values that differ: a first line, then
// "actual:" and "expected:" lines. Two long or multi-line texts are shown
// by their first differing line, the position named in the first line.
[[nodiscard]] std::string describeDifference(const Value& actual, const Value& expected);

} // namespace halvix
