#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

// A URL path (or one of its segments) with each "%XX" turned into its byte:
// "%C3%A9" gives the two bytes of é. A plus stays a plus, as paths have no
// form encoding. Nothing when an escape is not two hexadecimal digits, or
// when one decodes to a NUL byte, which no file or parameter may hold.
[[nodiscard]] std::optional<std::string> decodeUrlPath(std::string_view text);

} // namespace halvix::server
