#pragma once

#include "lang/ast.hpp"

#include <string>

namespace halvix {

// The bytecode of every function a program declares, nested ones too, in
// source order: one line per instruction with its operands and what its
// constants hold.
[[nodiscard]] std::string dumpBytecode(const StmtList& program);

} // namespace halvix
