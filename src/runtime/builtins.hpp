#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <string_view>

namespace halvix {

class Interpreter;

// Defines the built-in functions every interpreter starts with, then the
// `sqlite` global.
void registerBuiltins(Interpreter& interpreter);

// The reason phrase that status() gives a code: "Response" for codes
// outside its table.
[[nodiscard]] std::string_view statusReasonPhrase(std::int32_t code);

// A response object as json(), redirect() and status() make it, marked by
// its "__halvix_response" member.
[[nodiscard]] Value makeResponseObject(std::int32_t code, std::string_view contentType, Value body,
                                       Object headers = {});

} // namespace halvix
