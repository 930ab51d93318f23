#pragma once

#include "runtime/sqlite.hpp"
#include "server/session_store.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace halvix::server {

// Sessions in a SQLite file ("sessions": {"driver": "sqlite", "path": ...}),
// so visitors stay logged in across restarts of a single instance. Each
// session is a row: its id, its values as one JSON object (strings kept
// byte for byte, JsonStrings::Bytes), and when it expires (Unix milliseconds, so the time to live
// survives a restart). One connection, used under a lock: session calls are a row read or written.
class SqliteSessionStore final : public SessionStore {
public:
    // Opens (creating the file, its folder and the table when missing);
    // a std::runtime_error "Unable to open SQLite database '<path>': ..."
    // when it cannot.
    explicit SqliteSessionStore(const std::filesystem::path& path,
                                SessionClock clock = unixMilliseconds);

    void setTtl(std::int64_t seconds) override;
    void setCleanupInterval(std::int64_t seconds) override;
    void setMaxSessions(std::uint64_t) override {}

    [[nodiscard]] std::optional<Values> load(const std::string& id) override;
    [[nodiscard]] std::string create() override;
    [[nodiscard]] std::string regenerate(const std::string& id) override;
    void destroy(const std::string& id) override;
    [[nodiscard]] Value get(const std::string& id, const std::string& key) override;
    void set(const std::string& id, const std::string& key, Value value) override;
    bool remove(const std::string& id, const std::string& key) override;
    [[nodiscard]] std::size_t size() override;
    void ping() override;

private:
    // Must be called with the mutex held. The values of a live session, or
    // nothing; extending its life, which save does as it writes.
    [[nodiscard]] std::optional<Value> read(const std::string& id);
    void touch(const std::string& id);
    void save(const std::string& id, const Value& data);
    void erase(const std::string& id);
    void purgeExpired();
    [[nodiscard]] std::int64_t expiry() const;

    SessionClock clock_;
    std::mutex mutex_;
    sqlite::DatabasePtr database_;
    std::int64_t ttlSeconds_ = kDefaultTtlSeconds;
    PeriodicTask cleanup_; // last: started once everything above exists
};

} // namespace halvix::server
