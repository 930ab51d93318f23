#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <string_view>

namespace halvix {

// What a route returns to answer with more than a page: an object marked
// by this member (true), as json(), redirect() and status() make it, or as
// a script writes it itself. Its other members: status_code,
// reason_phrase, content_type, body and headers.
inline constexpr std::string_view kResponseMarker = "__halvix_response";

// A response object with this member (a path string), as send_file()
// makes it, is answered with that file.
inline constexpr std::string_view kResponseFileMember = "file";

[[nodiscard]] Value makeResponseObject(std::int32_t code, std::string_view contentType, Value body,
                                       Object headers = {});

// The members of a response object; null for any other value.
[[nodiscard]] const Object* responseMembers(const Value& value);

} // namespace halvix
