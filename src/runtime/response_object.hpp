#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// What a route returns to answer with more than a page: an object marked
// by this member (true), as json(), redirect() and status() make it, or as
// a script writes it itself. Its other members: status_code,
// reason_phrase, content_type, body and headers, and cookies once a
// cookie is set.
inline constexpr std::string_view kResponseMarker = "__halvix_response";
// An array of Set-Cookie values, one header line each: `headers` is an
// object and cannot hold two Set-Cookie members.
inline constexpr std::string_view kCookiesMember = "cookies";

// A response object with this member (a path string), as send_file()
// makes it, is answered with that file.
inline constexpr std::string_view kResponseFileMember = "file";

[[nodiscard]] Value makeResponseObject(std::int32_t code, std::string_view contentType, Value body,
                                       Object headers = {});

// The members of a response object; null for any other value.
[[nodiscard]] const Object* responseMembers(const Value& value);

// The members of `value` as a response: its own when it is one, otherwise
// those of the 200 page a route returning it answers.
[[nodiscard]] Object responseObjectOf(const Value& value);

// Why `name` cannot name a header or a cookie ("Response header name",
// "Cookie name"), or nothing when it is a token.
[[nodiscard]] std::optional<std::string> tokenNameRefusal(std::string_view what,
                                                          std::string_view name);

} // namespace halvix
