#pragma once

namespace halvix {

class Interpreter;

// Defines the library functions for text, numbers, objects and arrays,
// time and the web. Each is replaceable: a program's own global of the same
// name wins over it.
void registerStandardLibrary(Interpreter& interpreter);

} // namespace halvix
