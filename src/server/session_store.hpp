#pragma once

#include "base/keyed_hash.hpp"
#include "lang/value.hpp"
#include "project/settings.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvix::server {

// The sessions of a web application's visitors, kept by one of the drivers
// (configuration "sessions": {"driver": ...}): in memory (the default), or
// in a SQLite file that outlives the process, or in Redis, shared by
// every instance. Every driver keeps the same
// rules: a sliding time to live, regeneration to a new id, destruction,
// and no session until one is created. Any thread.
class SessionStore {
public:
    static constexpr std::int64_t kDefaultTtlSeconds = SessionSettings::kDefaultTtlSeconds;
    static constexpr std::int64_t kDefaultCleanupSeconds = SessionSettings::kDefaultCleanupSeconds;
    static constexpr std::uint64_t kDefaultMaxSessions = SessionSettings::kDefaultMaxSessions;
    static constexpr std::size_t kIdLength = 32;
    static constexpr std::string_view kCookieName = "HALVIX_SESSION";
    // The key of a session's CSRF token, which does not count as data.
    static constexpr std::string_view kTokenKey = "_csrf_token";
    // The key of what one request flashes for the next (see FlashData).
    static constexpr std::string_view kFlashKey = "_flash";

    virtual ~SessionStore() = default;

    // Values of 0 or below give the defaults.
    virtual void setTtl(std::int64_t seconds) = 0;
    virtual void setCleanupInterval(std::int64_t seconds) = 0;
    // 0 gives 1. Drivers that keep sessions outside the process need no cap
    // and ignore it.
    virtual void setMaxSessions(std::uint64_t count) = 0;

    // Keys are whatever scripts store under, request fields included.
    using Values = KeyedMap<Value>;
    // The values of a live session, touching it; nothing when it is not
    // alive. One read, so a request can take its session in one step.
    [[nodiscard]] virtual std::optional<Values> load(const std::string& id) = 0;
    // Whether the session is alive; touches it when it is.
    [[nodiscard]] bool resume(const std::string& id) { return load(id).has_value(); }
    // A new empty session's id.
    [[nodiscard]] virtual std::string create() = 0;
    // The session's data under a new id; the old id is gone. A session that
    // is not there (or the empty id) gives a new empty one.
    [[nodiscard]] virtual std::string regenerate(const std::string& id) = 0;
    virtual void destroy(const std::string& id) = 0;
    // The stored value, or nil; an unknown id creates nothing.
    [[nodiscard]] virtual Value get(const std::string& id, const std::string& key) = 0;
    virtual void set(const std::string& id, const std::string& key, Value value) = 0;
    // Whether the key was there; a known session is touched either way.
    virtual bool remove(const std::string& id, const std::string& key) = 0;
    // Sessions alive now.
    [[nodiscard]] virtual std::size_t size() = 0;
    // Throws when the sessions cannot be reached now, in the store's own
    // bounded time; the readiness check's probe. A store in the process
    // always can.
    virtual void ping() {}

protected:
    SessionStore() = default;
};

// A store that cannot reach its sessions (a server that is down or refuses
// the program): the request fails with 503 and the message goes to the log,
// rather than running with an empty session.
class SessionStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The time as the stores read it, in milliseconds on a fixed scale; they only
// compare and add to it, so tests pass a clock they move by hand.
using SessionClock = std::function<std::int64_t()>;
// Milliseconds of the monotonic clock: for sessions that live in memory.
[[nodiscard]] std::int64_t steadyMilliseconds();
// Milliseconds since 1970: for sessions kept across restarts.
[[nodiscard]] std::int64_t unixMilliseconds();

// A new session id: 32 letters and digits from the secure random source.
[[nodiscard]] std::string newSessionId();

// Runs `task` every `interval` on a thread of its own, until destroyed
// (which wakes the thread at once).
class PeriodicTask {
public:
    PeriodicTask(std::chrono::seconds interval, std::function<void()> task);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;
    void setInterval(std::chrono::seconds interval);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable signal_;
    std::chrono::seconds interval_;
    std::function<void()> task_;
    bool stopping_ = false;
    std::thread thread_; // last: started once everything above exists
};

// Server-side sessions in memory: a sliding time to live, a cap with
// least-recently-used eviction, and a thread that purges expired sessions.
// Every operation locks and first purges; both purging and eviction cost
// only the sessions they remove. When the store is full, sessions holding
// nothing but a CSRF token go first, then sessions holding data that never
// went through regenerate() (an anonymous visitor's cart), and only then
// regenerated ones (a log-in), so a flood of anonymous visitors cannot log
// anyone out. Values are stored and handed out as they are; callers that
// share them across threads copy them first.
class MemorySessionStore final : public SessionStore {
public:
    explicit MemorySessionStore(SessionClock clock = steadyMilliseconds);
    MemorySessionStore(const MemorySessionStore&) = delete;
    MemorySessionStore& operator=(const MemorySessionStore&) = delete;

    void setTtl(std::int64_t seconds) override;
    void setCleanupInterval(std::int64_t seconds) override;
    // Evicts at once.
    void setMaxSessions(std::uint64_t count) override;

    [[nodiscard]] std::optional<Values> load(const std::string& id) override;
    [[nodiscard]] std::string create() override;
    [[nodiscard]] std::string regenerate(const std::string& id) override;
    void destroy(const std::string& id) override;
    [[nodiscard]] Value get(const std::string& id, const std::string& key) override;
    void set(const std::string& id, const std::string& key, Value value) override;
    bool remove(const std::string& id, const std::string& key) override;
    [[nodiscard]] std::size_t size() override;

private:
    // Sessions by expiry time, and ids from the most to the least recently
    // used: purging and eviction take from one end instead of scanning
    // every session on every request.
    using ExpiryIndex = std::multimap<std::int64_t, std::string>;
    using RecencyList = std::list<std::string>;
    // The order in which full stores give sessions up, each class least
    // recently used first.
    enum class Standing : std::uint8_t { TokenOnly, WithData, Regenerated };
    static constexpr std::size_t kStandings = 3;
    struct Session {
        Values data;
        std::int64_t expires_at = 0; // on clock_'s scale
        ExpiryIndex::iterator expiry;
        RecencyList::iterator recency;
        bool regenerated = false;
        Standing standing = Standing::TokenOnly; // which list holds it
    };

    // Must be called with the mutex held.
    void purgeExpired();
    // Removes sessions above the maximum, never `keep` (the one in use).
    void evict(const std::string& keep = {});
    // Creates the session when there is none.
    Session& touch(const std::string& id);
    std::string createLocked();
    // Moves the session to the list its data and history put it in.
    void rank(Session& session);
    [[nodiscard]] RecencyList& listFor(const Session& session) {
        return recency_[static_cast<std::size_t>(session.standing)];
    }
    // By value: callers pass ids that live in the entries being erased.
    void erase(std::string id);

    SessionClock clock_;
    std::mutex mutex_;
    KeyedMap<Session> sessions_; // looked up by the ids cookies carry
    ExpiryIndex expiry_;
    std::array<RecencyList, kStandings> recency_; // by Standing, most recent first
    std::int64_t ttlSeconds_ = kDefaultTtlSeconds;
    std::uint64_t maxSessions_ = kDefaultMaxSessions;
    PeriodicTask cleanup_; // last: started once everything above exists
};

} // namespace halvix::server
