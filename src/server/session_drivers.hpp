#pragma once

#include "project/settings.hpp"
#include "server/session_store.hpp"

#include <filesystem>
#include <memory>

namespace halvix::server {

// The session store the settings ask for: the "memory" driver, or
// "sqlite" with its file relative to `root`, or "redis" with its URL,
// password and key prefix. Another driver is the std::runtime_error
// "Unknown session driver '<name>'.".
[[nodiscard]] std::shared_ptr<SessionStore> makeSessionStore(const SessionSettings& settings,
                                                             const std::filesystem::path& root,
                                                             SessionClock clock = {});

} // namespace halvix::server
