#pragma once

#include "lang/value.hpp"
#include "server/session_store.hpp"

#include <filesystem>
#include <memory>

namespace halvix::server {

// The session store the configuration asks for: "sessions": {"driver":
// "memory"} (the default, also when "sessions" is absent or not an object)
// or {"driver": "sqlite", "path": "storage/sessions.sqlite"} (the path
// relative to `root`) or {"driver": "redis", "url": "redis://host:port/db",
// "password": ..., "prefix": "halvix:session:"}. Another driver is the std::runtime_error "Unknown
// session driver '<name>'.".
[[nodiscard]] std::shared_ptr<SessionStore>
makeSessionStore(const Value& config, const std::filesystem::path& root, SessionClock clock = {});

} // namespace halvix::server
