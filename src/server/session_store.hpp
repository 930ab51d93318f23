#pragma once

#include "lang/value.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace halvix::server {

// Server-side sessions in memory: a sliding time to live, a cap with
// least-recently-used eviction, and a thread that purges expired sessions.
// Every operation locks and first purges; both purging and eviction cost
// only the sessions they remove. When the store is full, sessions holding
// nothing but a CSRF token (a visitor who only saw a form) go before any
// session holding data. Values are stored and handed out as they are;
// callers that share them across threads copy them first.
class SessionStore {
public:
    static constexpr std::int64_t kDefaultTtlSeconds = 3600;
    static constexpr std::int64_t kDefaultCleanupSeconds = 30;
    static constexpr std::uint64_t kDefaultMaxSessions = 4096;
    static constexpr std::size_t kIdLength = 32;
    static constexpr std::string_view kCookieName = "HALVIX_SESSION";
    // The key of a session's CSRF token, which does not count as data.
    static constexpr std::string_view kTokenKey = "_csrf_token";

    SessionStore();
    // Wakes the cleanup thread and joins it at once.
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Values of 0 or below give the defaults.
    void setTtl(std::int64_t seconds);
    void setCleanupInterval(std::int64_t seconds);
    // 0 gives 1; evicts at once.
    void setMaxSessions(std::uint64_t count);

    // Whether the session is alive; touches it when it is.
    [[nodiscard]] bool resume(const std::string& id);
    // A new empty session's id.
    [[nodiscard]] std::string create();
    // The session's data under a new id; the old id is gone. A session that
    // is not there gives a new empty one.
    [[nodiscard]] std::string regenerate(const std::string& id);
    void destroy(const std::string& id);
    // The stored value, or nil; an unknown id creates nothing.
    [[nodiscard]] Value get(const std::string& id, const std::string& key);
    void set(const std::string& id, const std::string& key, Value value);
    // Whether the key was there; a known session is touched either way.
    bool remove(const std::string& id, const std::string& key);

    [[nodiscard]] std::size_t size();

private:
    using Clock = std::chrono::steady_clock;
    // Sessions by expiry time, and ids from the most to the least recently
    // used: purging and eviction take from one end instead of scanning
    // every session on every request.
    using ExpiryIndex = std::multimap<Clock::time_point, std::string>;
    using RecencyList = std::list<std::string>;
    struct Session {
        std::unordered_map<std::string, Value> data;
        Clock::time_point expires_at;
        Clock::time_point last_access;
        ExpiryIndex::iterator expiry;
        RecencyList::iterator recency;
        bool holdsData = false; // a key other than the token; decides its list
    };

    // Must be called with the mutex held.
    void purgeExpired();
    // Removes sessions above the maximum, never `keep` (the one in use).
    void evict(const std::string& keep = {});
    // Creates the session when there is none.
    Session& touch(const std::string& id);
    std::string createLocked();
    // Moves the session to the list its data puts it in.
    void sortByData(Session& session);
    [[nodiscard]] RecencyList& listFor(const Session& session) {
        return session.holdsData ? holding_ : bare_;
    }
    // By value: callers pass ids that live in the entries being erased.
    void erase(std::string id);
    [[nodiscard]] std::string newId() const;

    void cleanupLoop();

    std::mutex mutex_;
    std::condition_variable signal_;
    std::unordered_map<std::string, Session> sessions_;
    ExpiryIndex expiry_;
    RecencyList bare_;    // sessions with no data but a token, most recent first
    RecencyList holding_; // sessions holding data, most recent first
    std::int64_t ttlSeconds_ = kDefaultTtlSeconds;
    std::int64_t cleanupSeconds_ = kDefaultCleanupSeconds;
    std::uint64_t maxSessions_ = kDefaultMaxSessions;
    bool stopping_ = false;
    std::thread cleanup_; // last: started once everything above exists
};

} // namespace halvix::server
