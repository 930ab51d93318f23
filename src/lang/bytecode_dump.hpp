#pragma once

#include "lang/ast.hpp"

#include <string>

namespace halvix {

// The bytecode of every function a program declares, nested ones too, in
// source order: one line per instruction with its operands, what its
// constants hold and the source line it came from. A function the
// compiler does not take is named with "(runs on the tree walker)".
[[nodiscard]] std::string dumpBytecode(const StmtList& program);

} // namespace halvix
