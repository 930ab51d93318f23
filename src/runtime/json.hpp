#pragma once

#include "lang/value.hpp"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace halvix {

// Integers only, no \u escapes; the writer always pretty-prints with two
// spaces per level. Every failure is a std::runtime_error whose message is
// the whole text ("Unexpected end of JSON.", "stoll", ...).

// Parses a whole text: one value with only white space around it.
[[nodiscard]] Value parseJson(std::string_view text);
// Reads a file whose root must be an object; a missing file reads as an
// empty object.
[[nodiscard]] Value loadJsonObjectFile(const std::filesystem::path& path);
// Writes `value` as it appears at nesting `level` (0 for a root value).
void writeJson(std::ostream& out, const Value& value, int level);
// The text of `value` at level 0 followed by one line feed.
[[nodiscard]] std::string toJson(const Value& value);

} // namespace halvix
