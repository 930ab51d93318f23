#pragma once

#include "project/settings.hpp"
#include "server/http_response.hpp"
#include "server/session_store.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace halvix::server {

// Why one part the application needs cannot be reached, or nothing when it
// can. The reason names no secret (a URL's password is masked).
using ProbeFailure = std::optional<std::string>;

// A trivial call to the store, bounded by the store's own time-outs.
[[nodiscard]] ProbeFailure probeSessions(SessionStore& sessions);
// PostgreSQL answers SELECT 1 (connecting waits a few seconds at most), or
// the SQLite file opens and answers it; relative to `root`.
[[nodiscard]] ProbeFailure probeDatabase(const DatabaseSettings& database,
                                         const std::filesystem::path& root);

// 200 with {"status": "ok", "sessions": "ok", "database": "ok"}, or 503
// with "status": "unavailable" and each failing part's reason in place of
// its "ok". Never cached.
[[nodiscard]] HttpResponse readinessResponse(const ProbeFailure& sessions,
                                             const ProbeFailure& database);
// 200 {"status":"ok"}: the process answers, whatever it depends on.
[[nodiscard]] HttpResponse livenessResponse();

} // namespace halvix::server
