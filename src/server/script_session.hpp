#pragma once

#include "lang/value.hpp"
#include "server/csrf_guard.hpp"
#include "server/session_handle.hpp"

#include <memory>

namespace halvix::server {

// The `session` object scripts see: id, get, set, delete, regenerate and
// destroy on the visitor's session; regenerate renews the CSRF token too.
[[nodiscard]] Value makeSessionValue(const std::shared_ptr<SessionHandle>& session,
                                     const std::shared_ptr<CsrfGuard>& csrf);

} // namespace halvix::server
