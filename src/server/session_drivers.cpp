/*
 * Picks a session store from the configuration's "sessions" object and builds it with that
 * driver's own settings. Members are read through one helper that falls back to a default, so a
 * missing or mistyped setting is no error here, while an unknown driver name is. A caller's clock
 * replaces the one the driver would otherwise get.
 */
#include "server/session_drivers.hpp"

#include "server/redis_session_store.hpp"
#include "server/sqlite_session_store.hpp"

#include <stdexcept>
#include <string>

namespace halvix::server {
namespace {

constexpr std::string_view kDefaultSqlitePath = "storage/sessions.sqlite";
constexpr std::string_view kDefaultRedisUrl = "redis://127.0.0.1:6379/0";
constexpr std::string_view kDefaultRedisPrefix = "halvix:session:";

// The member's string, or `fallback` when it is absent or not a string.
std::string stringMember(const Object& members, std::string_view name, std::string_view fallback) {
    const auto found = members.find(name);
    return found != members.end() && found->second.isString() ? found->second.asString()
                                                              : std::string(fallback);
}

} // namespace

std::shared_ptr<SessionStore>
makeSessionStore(const Value& config, const std::filesystem::path& root, SessionClock clock) {
    const Object empty;
    // Points at the empty object until a usable section is found, so the lookups below need no
    // null check and yield their defaults.
    const Object* settings = &empty;
    if (config.isObject()) {
        const auto found = config.asObject()->find("sessions");
        if (found != config.asObject()->end() && found->second.isObject()) {
            settings = found->second.asObject().get();
        }
    }
    const std::string driver = stringMember(*settings, "driver", "memory");
    if (driver == "memory") {
        return std::make_shared<MemorySessionStore>(clock ? std::move(clock) : steadyMilliseconds);
    }
    if (driver == "sqlite") {
        // The path operator drops root when the configured path is absolute. Unix time is the
        // fallback clock because the file outlives the process, and a steady clock's readings mean
        // nothing after a reboot.
        return std::make_shared<SqliteSessionStore>(
            root / stringMember(*settings, "path", kDefaultSqlitePath),
            clock ? std::move(clock) : unixMilliseconds);
    }
    if (driver == "redis") {
        RedisEndpoint endpoint =
            RedisEndpoint::parse(stringMember(*settings, "url", kDefaultRedisUrl));
        // A password of its own keeps the secret out of the URL.
        endpoint.password = stringMember(*settings, "password", endpoint.password);
        return std::make_shared<RedisSessionStore>(
            std::move(endpoint), stringMember(*settings, "prefix", kDefaultRedisPrefix),
            clock ? std::move(clock) : steadyMilliseconds);
    }
    throw std::runtime_error("Unknown session driver '" + driver + "'.");
}

} // namespace halvix::server
