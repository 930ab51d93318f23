#include "server/session_drivers.hpp"

#include "server/redis_session_store.hpp"
#include "server/sqlite_session_store.hpp"

#include <stdexcept>
#include <string>

namespace halvix::server {

std::shared_ptr<SessionStore> makeSessionStore(const SessionSettings& settings,
                                               const std::filesystem::path& root,
                                               SessionClock clock) {
    const std::string& driver = settings.driver;
    if (driver == "memory") {
        return std::make_shared<MemorySessionStore>(clock ? std::move(clock) : steadyMilliseconds);
    }
    if (driver == "sqlite") {
        return std::make_shared<SqliteSessionStore>(root / settings.sqlitePath,
                                                    clock ? std::move(clock) : unixMilliseconds);
    }
    if (driver == "redis") {
        RedisEndpoint endpoint = RedisEndpoint::parse(settings.redisUrl);
        endpoint.password = settings.redisPassword.value_or(endpoint.password);
        return std::make_shared<RedisSessionStore>(std::move(endpoint), settings.redisPrefix,
                                                   clock ? std::move(clock) : steadyMilliseconds);
    }
    throw std::runtime_error("Unknown session driver '" + driver + "'.");
}

} // namespace halvix::server
