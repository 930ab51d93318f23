#pragma once

namespace halvix {

class Interpreter;

// Defines the built-in functions and globals every interpreter starts with.
void registerBuiltins(Interpreter& interpreter);

} // namespace halvix
