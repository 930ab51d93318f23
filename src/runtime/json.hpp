#pragma once

#include "base/json_text.hpp"
#include "lang/value.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// JSON as RFC 8259 reads it, with integers only (a fraction or an exponent
// is refused); the writer always pretty-prints with two spaces per level.
// Every failure is a std::runtime_error whose message is the whole text
// ("Unexpected end of JSON.", "Leading zeros are not allowed in JSON
// numbers.", ...).

// What the strings of a text may hold (JsonStrings, base/json_text.hpp):
// with Utf8 the reader refuses ill-formed UTF-8 in a string and the writer
// writes U+FFFD for each ill-formed sequence; Bytes keeps them.

// Parses a whole text: one value with only white space around it.
[[nodiscard]] Value parseJson(std::string_view text, JsonStrings strings = JsonStrings::Utf8);
// A request body: as parseJson, after one leading UTF-8 byte order mark,
// which RFC 8259 section 8.1 lets a reader ignore.
[[nodiscard]] Value parseJsonBody(std::string_view body);
// Reads a file whose root must be an object; a missing file reads as an
// empty object. A byte order mark is refused, as any other stray byte.
[[nodiscard]] Value loadJsonObjectFile(const std::filesystem::path& path);
// The string value of the root object's member `name` in a request body
// (one leading byte order mark skipped), found without building the
// document: the last one when the name repeats, as parseJson keeps it.
// Nothing when the text does not parse, its root is not an object, or the
// member is absent or not a string.
[[nodiscard]] std::optional<std::string> findTopLevelStringMember(std::string_view text,
                                                                  std::string_view name);

// Writes `value` as it appears at nesting `level` (0 for a root value).
void writeJson(std::ostream& out, const Value& value, int level,
               JsonStrings strings = JsonStrings::Utf8);
// The text of `value` at level 0 followed by one line feed.
[[nodiscard]] std::string toJson(const Value& value, JsonStrings strings = JsonStrings::Utf8);

} // namespace halvix
