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

SessionStore::SessionStore() : cleanup_([this] { cleanupLoop(); }) {}

SessionStore::~SessionStore() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    signal_.notify_all();
    cleanup_.join();
}

void SessionStore::setTtl(std::int64_t seconds) {
    {
        const std::lock_guard lock(mutex_);
        purgeExpired();
        ttlSeconds_ = seconds > 0 ? seconds : kDefaultTtlSeconds;
    }
    signal_.notify_all();
}

void SessionStore::setCleanupInterval(std::int64_t seconds) {
    {
        const std::lock_guard lock(mutex_);
        purgeExpired();
        cleanupSeconds_ = seconds > 0 ? seconds : kDefaultCleanupSeconds;
    }
    signal_.notify_all();
}

void SessionStore::setMaxSessions(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    maxSessions_ = count == 0 ? 1 : count;
    evict();
}

std::string SessionStore::ensureSession(const std::optional<std::string>& requestedId) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (requestedId && !requestedId->empty() && sessions_.contains(*requestedId)) {
        touch(*requestedId);
        evict();
        return *requestedId;
    }
    std::string id = newId();
    while (sessions_.contains(id)) id = newId();
    touch(id);
    evict();
    return id;
}

Value SessionStore::get(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (!sessions_.contains(id)) return Value();
    const Session& session = touch(id);
    const auto found = session.data.find(key);
    return found == session.data.end() ? Value() : found->second;
}

void SessionStore::set(const std::string& id, const std::string& key, Value value) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    touch(id).data.insert_or_assign(key, std::move(value));
}

bool SessionStore::remove(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    if (!sessions_.contains(id)) return false;
    return touch(id).data.erase(key) > 0;
}

std::size_t SessionStore::size() {
    const std::lock_guard lock(mutex_);
    purgeExpired();
    return sessions_.size();
}

void SessionStore::purgeExpired() {
    const Clock::time_point now = Clock::now();
    while (!expiry_.empty() && expiry_.begin()->first <= now) erase(expiry_.begin()->second);
}

void SessionStore::evict() {
    while (sessions_.size() > maxSessions_) erase(recency_.back());
}

SessionStore::Session& SessionStore::touch(const std::string& id) {
    const auto [entry, created] = sessions_.try_emplace(id);
    Session& session = entry->second;
    if (created) {
        recency_.push_front(id);
        session.recency = recency_.begin();
    } else {
        expiry_.erase(session.expiry);
        recency_.splice(recency_.begin(), recency_, session.recency);
    }
    session.last_access = Clock::now();
    session.expires_at = session.last_access + std::chrono::seconds(ttlSeconds_);
    session.expiry = expiry_.emplace(session.expires_at, id);
    return session;
}

void SessionStore::erase(std::string id) {
    const auto found = sessions_.find(id);
    expiry_.erase(found->second.expiry);
    recency_.erase(found->second.recency);
    sessions_.erase(found);
}

std::string SessionStore::newId() const {
    std::string id;
    id.reserve(kIdLength);
    std::array<unsigned char, 64> bytes{};
    while (id.size() < kIdLength) {
        randomBytes(bytes.data(), bytes.size());
        for (const unsigned char byte : bytes) {
            if (byte >= kUnbiasedLimit) continue;
            id += kIdAlphabet[byte % kIdAlphabet.size()];
            if (id.size() == kIdLength) break;
        }
    }
    return id;
}

void SessionStore::cleanupLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(cleanupSeconds_);
        signal_.wait_until(lock, deadline, [&] { return stopping_ || Clock::now() >= deadline; });
        if (stopping_) return;
        purgeExpired();
        evict();
    }
}

} // namespace halvix::server
