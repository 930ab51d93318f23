#pragma once

#include "lang/errors.hpp"

#include <string>

namespace halvix {

// "name:line:column: message" ("<memory>" for an empty name), then a blank
// line, the line of `text` the error points at and a caret under its
// column, when that line has text.
[[nodiscard]] std::string formatParseError(const std::string& name, const std::string& text,
                                           const HalvixError& error);

} // namespace halvix
