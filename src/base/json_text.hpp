#pragma once

#include <string>
#include <string_view>

namespace halvix {

// Appends `text` as a JSON string, quotes included: control bytes escaped,
// and bytes that are not well-formed UTF-8 as U+FFFD, so that a line a
// request or a script wrote into always parses.
void appendJsonString(std::string& out, std::string_view text);

} // namespace halvix
