#pragma once

#include "lang/value.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace halvix::server {

// Server-side sessions in memory: a sliding time to live, a cap with
// least-recently-used eviction, and a thread that purges expired sessions.
// Every operation locks and first purges; both purging and eviction cost
// only the sessions they remove. Values are stored and handed out
// as they are; callers that share them across threads copy them first.
class SessionStore {
public:
    static constexpr std::int64_t kDefaultTtlSeconds = 3600;
    static constexpr std::int64_t kDefaultCleanupSeconds = 30;
    static constexpr std::uint64_t kDefaultMaxSessions = 4096;
    static constexpr std::size_t kIdLength = 32;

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

    // The requested session when it is alive (touched), or a new one.
    [[nodiscard]] std::string ensureSession(const std::optional<std::string>& requestedId);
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
    };

    // Must be called with the mutex held.
    void purgeExpired();
    void evict();
    // Creates the session when there is none.
    Session& touch(const std::string& id);
    // By value: callers pass ids that live in the entries being erased.
    void erase(std::string id);
    [[nodiscard]] std::string newId() const;

    void cleanupLoop();

    std::mutex mutex_;
    std::condition_variable signal_;
    std::unordered_map<std::string, Session> sessions_;
    ExpiryIndex expiry_;
    RecencyList recency_;
    std::int64_t ttlSeconds_ = kDefaultTtlSeconds;
    std::int64_t cleanupSeconds_ = kDefaultCleanupSeconds;
    std::uint64_t maxSessions_ = kDefaultMaxSessions;
    bool stopping_ = false;
    std::thread cleanup_; // last: started once everything above exists
};

} // namespace halvix::server
