/*
 * Makes random session ids, runs a task at intervals on its own thread, and keeps sessions in
 * memory with a time limit and a maximum count. Each session in the map also has an entry in
 * expiry_, ordered by time, and one in a recency list chosen by its standing; touch(), rank() and
 * erase() keep the three in step. Public calls that reach the sessions take mutex_ and purge
 * expired ones first, and the private helpers rely on that lock being held.
 */
#include "server/session_store.hpp"

#include "runtime/crypto.hpp"

#include <array>

namespace halvix::server {
namespace {

constexpr std::string_view kIdAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The largest multiple of 62 that a byte can hold: bytes from here up are
// drawn again, so every character is equally likely.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kIdAlphabet.size();

} // namespace

std::string newSessionId() {
    std::string id;
    id.reserve(SessionStore::kIdLength);
    std::array<unsigned char, 64> bytes{};
    while (id.size() < SessionStore::kIdLength) {
        randomBytes(bytes.data(), bytes.size());
        for (const unsigned char byte : bytes) {
            // 256 % 62 is 8, so the limit is 248: byte 247 gives index 61, the last character,
            // while 248 to 255 are skipped. If skips leave the id short, the outer loop draws
            // another block.
            if (byte >= kUnbiasedLimit) continue;
            id += kIdAlphabet[byte % kIdAlphabet.size()];
            if (id.size() == SessionStore::kIdLength) break;
        }
    }
    return id;
}

// The thread starts inside the initializer list, so thread_ has to be declared after every member
// that loop() uses.
PeriodicTask::PeriodicTask(std::chrono::seconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { loop(); }) {}

PeriodicTask::~PeriodicTask() {
    {
        // Changing the flag under the mutex keeps the notification from falling between the loop's
        // check and its sleep. The join then waits for a running task, so the destroying thread
        // must not hold a lock that task needs.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    signal_.notify_all();
    thread_.join();
}

void PeriodicTask::setInterval(std::chrono::seconds interval) {
    {
        const std::lock_guard lock(mutex_);
        interval_ = interval;
    }
    signal_.notify_all();
}

// A new interval counts from the last run, so a shorter one takes effect at
// once rather than after the wait already begun.
void PeriodicTask::loop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    Clock::time_point lastRun = Clock::now();
    while (!stopping_) {
        const std::chrono::seconds interval = interval_;
        // False means the deadline passed and the task is due. If the interval drops from 600 to
        // 60 seconds 100 seconds after the last run, the wait ends, the next pass computes a
        // deadline already 40 seconds old, and the task runs at once.
        const bool woken = signal_.wait_until(lock, lastRun + interval,
                                              [&] { return stopping_ || interval_ != interval; });
        if (woken) continue; // stopping, or a new interval to wait for
        // The task runs unlocked, so setInterval() and the destructor can take the mutex
        // meanwhile. lastRun is read afterwards, so the task's own duration does not shorten the
        // next wait.
        lock.unlock();
        task_();
        lock.lock();
        lastRun = Clock::now();
    }
}

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t unixMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

MemorySessionStore::MemorySessionStore(SessionClock clock)
    : clock_(std::move(clock)), cleanup_(std::chrono::seconds(kDefaultCleanupSeconds), [this] {
          // This runs on the cleanup thread, so it takes the lock itself. It frees expired
          // sessions even when no request calls the store.
          const std::lock_guard lock(mutex_);
          purgeExpired();
          evict();
      }) {}

void MemorySessionStore::setTtl(std::int64_t seconds) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    // Sessions already held keep their expiry time until they are next touched.
    ttlSeconds_ = seconds > 0 ? seconds : kDefaultTtlSeconds;
}

void MemorySessionStore::setCleanupInterval(std::int64_t seconds) {
    cleanup_.setInterval(std::chrono::seconds(seconds > 0 ? seconds : kDefaultCleanupSeconds));
}

void MemorySessionStore::setMaxSessions(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    maxSessions_ = count == 0 ? 1 : count;
    evict();
}

std::optional<SessionStore::Values> MemorySessionStore::load(const std::string& id) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    // touch() would create a missing session, so readers check first. The values are returned as a
    // copy, which the caller can use after the lock is released.
    if (!sessions_.contains(id)) return std::nullopt;
    return touch(id).data;
}

std::string MemorySessionStore::create() {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    return createLocked();
}

std::string MemorySessionStore::createLocked() {
    std::string id = newSessionId();
    while (sessions_.contains(id)) id = newSessionId();
    touch(id);
    evict(id);
    return id;
}

std::string MemorySessionStore::regenerate(const std::string& id) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    Values data;
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
        data = std::move(found->second.data);
        // Erasing before creating frees the old session's place: with 5 of 5 sessions held, the
        // count goes to 4 and back to 5, and no other session is evicted.
        erase(id);
    }
    std::string renewed = createLocked();
    Session& session = sessions_.at(renewed);
    session.data = std::move(data);
    session.regenerated = true;
    rank(session);
    return renewed;
}

void MemorySessionStore::destroy(const std::string& id) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (sessions_.contains(id)) erase(id);
}

Value MemorySessionStore::get(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (!sessions_.contains(id)) return Value();
    const Session& session = touch(id);
    const auto found = session.data.find(key);
    return found == session.data.end() ? Value() : found->second;
}

void MemorySessionStore::set(const std::string& id, const std::string& key, Value value) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    // Starts a session under this id if none is held. Nothing is evicted here, so an excess lasts
    // until the next evict().
    Session& session = touch(id);
    session.data.insert_or_assign(key, std::move(value));
    rank(session);
}

bool MemorySessionStore::remove(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (!sessions_.contains(id)) return false;
    Session& session = touch(id);
    const bool removed = session.data.erase(key) > 0;
    rank(session);
    return removed;
}

std::size_t MemorySessionStore::size() {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    return sessions_.size();
}

void MemorySessionStore::purgeExpired() {
    // The earliest expiry is at the front, so the loop can stop at the first session still alive.
    // One that expires exactly now is gone.
    const std::int64_t now = clock_();
    while (!expiry_.empty() && expiry_.begin()->first <= now) erase(expiry_.begin()->second);
}

void MemorySessionStore::evict(const std::string& keep) {
    // The least recently used session of the first list that has one other
    // than the session in use.
    const auto victim = [&]() -> const std::string* {
        for (const RecencyList& list : recency_) {
            for (auto at = list.rbegin(); at != list.rend(); ++at) {
                if (*at != keep) return &*at;
            }
        }
        return nullptr;
    };
    while (sessions_.size() > maxSessions_) {
        const std::string* id = victim();
        if (id == nullptr) return;
        erase(*id);
    }
}

void MemorySessionStore::rank(Session& session) {
    // The token does not count as data: a token alone gives 1 > 1, false; a token and one value
    // give 2 > 1, true.
    const bool holdsData =
        session.data.size() > (session.data.contains(std::string(kTokenKey)) ? 1U : 0U);
    const Standing standing = session.regenerated ? Standing::Regenerated
                              : holdsData         ? Standing::WithData
                                                  : Standing::TokenOnly;
    if (standing == session.standing) return;
    // The old list must be looked up before standing changes, because the standing selects the
    // list. Splicing moves the node itself, so session.recency stays valid.
    RecencyList& from = listFor(session);
    session.standing = standing;
    RecencyList& to = listFor(session);
    to.splice(to.begin(), from, session.recency);
}

MemorySessionStore::Session& MemorySessionStore::touch(const std::string& id) {
    const auto [entry, created] = sessions_.try_emplace(id);
    Session& session = entry->second;
    RecencyList& list = listFor(session);
    if (created) {
        list.push_front(id);
        session.recency = list.begin();
    } else {
        expiry_.erase(session.expiry);
        list.splice(list.begin(), list, session.recency);
    }
    // Each use restarts the full lifetime: touched at 1000 ms with a 60 second limit, a session
    // expires at 61000.
    session.expires_at = clock_() + ttlSeconds_ * 1000;
    session.expiry = expiry_.emplace(session.expires_at, id);
    return session;
}

// The id must be held. It is taken by value because purgeExpired() and evict() pass strings stored
// in the very entries removed here. The map entry goes last, since the two lines before it read
// their iterators from it.
void MemorySessionStore::erase(std::string id) {
    const auto found = sessions_.find(id);
    expiry_.erase(found->second.expiry);
    listFor(found->second).erase(found->second.recency);
    sessions_.erase(found);
}

} // namespace halvix::server
