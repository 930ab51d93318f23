#pragma once

#include "lang/token.hpp"
#include "lang/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace halvix {

// The checks of operands that the evaluation of expressions and the
// assignment of elements share, worded once.

// "<description><requirement><kind of value>.", as in "Array index must be
// an integer, got float.".
[[nodiscard]] std::string kindMismatch(std::string_view description,
                                       std::string_view requirement, const Value& value);
// A position inside a sequence of `size` elements; negative never counts
// from the end. `kind` names the sequence in the errors.
[[nodiscard]] std::size_t checkedPosition(const Value& index, std::size_t size,
                                          const SourceSpan& at, std::string_view kind);

} // namespace halvix
