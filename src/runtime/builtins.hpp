#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <string_view>

namespace halvix {

class Interpreter;

// Defines the built-in functions every interpreter starts with, then the
// `sqlite` global.
void registerBuiltins(Interpreter& interpreter);
// The built-in functions and the standard library, without the `sqlite`
// global (which opens database files).
void registerFunctionBuiltins(Interpreter& interpreter);

} // namespace halvix
