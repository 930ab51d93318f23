#pragma once

#include "lang/token.hpp"
#include "lang/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// The checks of operands that the evaluation of expressions and the
// assignment of elements share, worded once.

// "<description><requirement><kind of value>.", as in "Array index must be
// an integer, got float.".
[[nodiscard]] std::string kindMismatch(std::string_view description, std::string_view requirement,
                                       const Value& value);
// A position inside a sequence of `size` elements; negative never counts
// from the end. `kind` names the sequence in the errors.
[[nodiscard]] std::size_t checkedPosition(const Value& index, std::size_t size,
                                          const SourceSpan& at, std::string_view kind);

// Signed 64-bit arithmetic wraps around modulo 2^64.
[[nodiscard]] inline std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
[[nodiscard]] inline std::int64_t wrappingSubtract(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
[[nodiscard]] inline std::int64_t wrappingMultiply(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The member `name` of an object; anything else, or a missing member, is a
// RuntimeError at the name.
[[nodiscard]] const Value& propertyOf(const Value& object, const Token& name);

// -x of a number; anything else is a RuntimeError at the operator.
[[nodiscard]] Value negated(const Value& operand, const Token& op);

// A call of a callable taking `arity` arguments (none: any number) with
// `count` of them.
void requireArity(std::optional<std::size_t> arity, std::size_t count, const SourceSpan& callSite);

// Each call of host code leaves room on the stack for what runs before the
// next check: "Maximum call depth exceeded." instead of overflowing it.
void requireStackForCall(const SourceSpan& callSite);

} // namespace halvix
