#pragma once

#include "lang/ast.hpp"

namespace halvix {

// Works out, once per program, the slot of every declaration, the shape of
// every scope the program makes and where each variable reference finds
// its binding. Runs on a freshly parsed program, before it first runs; the
// program's top level is the global scope.
void resolveProgram(StmtList& statements);

} // namespace halvix
