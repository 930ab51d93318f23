#pragma once

#include "lang/interpreter.hpp"
#include "lang/value.hpp"

namespace halvix::server {

// The `session` object scripts see: id, get, set, delete, regenerate,
// destroy, flash and flash_input on the session of the request that calls
// them (its RequestState); regenerate renews the CSRF token too. One object
// serves every request.
[[nodiscard]] Value makeSessionValue();

// old(), which reads the form input the previous request kept, on the
// image every request runs over.
void defineSessionBuiltins(Interpreter& interpreter);

} // namespace halvix::server
