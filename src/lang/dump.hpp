#pragma once

#include "lang/ast.hpp"

#include <string>

namespace halvix {

// The text picture of a syntax tree printed by `start --debug-ast`: one node
// per line, two spaces of indentation per level.
[[nodiscard]] std::string dumpProgram(const StmtList& program);
void dumpStatement(const Stmt& statement, int depth, std::string& text);
void dumpExpression(const Expr& expression, int depth, std::string& text);

} // namespace halvix
