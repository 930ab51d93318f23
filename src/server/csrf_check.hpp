#pragma once

#include "server/csrf_exemption.hpp"
#include "server/csrf_guard.hpp"
#include "server/http_request.hpp"

namespace halvix::server {

// A GET needs no token, so it does not read the session for one; without
// a CSRF cookie or a session's token nothing matches, and the body is not
// looked at. A path `exempt` covers needs no token, and its session is
// not read for one.
[[nodiscard]] bool passesCsrfCheck(const HttpRequest& request, CsrfGuard& csrf,
                                   const CsrfExemption& exempt);

} // namespace halvix::server
