#pragma once

#include "lang/ast.hpp"

#include <string>
#include <string_view>

namespace halvix::test {

// Lexes and parses a whole source.
[[nodiscard]] Program parseSource(std::string_view source);
// The --debug-ast text of a whole source.
[[nodiscard]] std::string dumpSource(std::string_view source);

} // namespace halvix::test
