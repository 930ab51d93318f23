#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <string_view>

namespace halvix {

class Interpreter;

// Defines the built-in functions every interpreter starts with, then the
// `sqlite` global.
void registerBuiltins(Interpreter& interpreter);

} // namespace halvix
