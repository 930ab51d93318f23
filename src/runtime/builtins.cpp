#include "runtime/builtins.hpp"

#include "lang/interpreter.hpp"

namespace halvix {

// FIXME: the built-in functions are not part of the runtime yet; every
// interpreter starts with an empty global scope until they are.
void registerBuiltins(Interpreter&) {}

} // namespace halvix
