#pragma once

#include "lang/ast.hpp"
#include "lang/bytecode.hpp"

#include <memory>

namespace halvix {

// Compiles the body of a resolved function to bytecode. A body beyond what
// the instructions address (65,535 registers, constants or arguments) is a
// ParseError at its name, as are the others below at their start.
[[nodiscard]] std::unique_ptr<const CompiledFunction> compileFunction(const FuncDeclStmt& function);

// The top level of a source: its declarations are globals. With
// `returnsLast`, the value of a last expression statement other than an
// assignment is the run's result. Compiled when it runs, since nothing
// keeps it.
[[nodiscard]] std::unique_ptr<const CompiledFunction> compileTopLevel(const StmtList& statements,
                                                                      bool returnsLast);

// An expression on its own (a template's), whose names are found by name
// from the scope it runs in.
[[nodiscard]] std::unique_ptr<const CompiledFunction> compileExpression(const Expr& expression);

// The body of a route or test, run in a scope of `callScope`'s shape.
[[nodiscard]] std::unique_ptr<const CompiledFunction> compileBody(const BlockStmt& body,
                                                                  const ScopeShape& callScope);

// Compiles every function, route and test body a resolved program
// declares, nested ones too.
void compileFunctions(StmtList& program);

} // namespace halvix
