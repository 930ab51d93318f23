#pragma once

#include "lang/ast.hpp"
#include "lang/bytecode.hpp"

#include <memory>

namespace halvix {

// Compiles the body of a resolved function to bytecode. Null when the body
// uses a form the virtual machine does not run yet; such a function keeps
// running on the tree walker.
[[nodiscard]] std::unique_ptr<const CompiledFunction> compileFunction(const FuncDeclStmt& function);

// Compiles every function declared in a resolved program, nested ones too.
void compileFunctions(StmtList& program);

} // namespace halvix
