#pragma once

#include "lang/value.hpp"
#include "server/csrf_guard.hpp"
#include "server/session_handle.hpp"

#include <memory>

namespace halvix::server {

// The `session` object scripts see: id, get, set, delete, regenerate,
// destroy, flash and flash_input on the visitor's session; regenerate
// renews the CSRF token too.
[[nodiscard]] Value makeSessionValue(const std::shared_ptr<SessionHandle>& session,
                                     const std::shared_ptr<CsrfGuard>& csrf);

// old(), which reads the form input the previous request kept, on the
// image every request runs over.
void defineSessionBuiltins(Interpreter& interpreter);

} // namespace halvix::server
