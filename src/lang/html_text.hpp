#pragma once

#include <cstddef>
#include <string_view>

namespace halvix {

// Where the text of an html block that begins at `from` ends: the offset of
// the '}' that closes the block, or text.size() when nothing closes it.
//
// The text is template text, so any byte may appear in it. Only the braces of
// the text itself must balance; braces inside a `{{ }}` expression, a `{% %}`
// directive or a quoted attribute value of a tag do not count, and neither do
// braces between two double quotes on one line, which the script reading of
// these blocks has always skipped.
[[nodiscard]] std::size_t htmlTextEnd(std::string_view text, std::size_t from);

} // namespace halvix
