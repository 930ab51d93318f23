#pragma once

#include "server/circuit_breaker.hpp"
#include "server/session_store.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace halvix::server {

// Where a Redis server is: redis://[[user]:password@]host[:port][/db].
struct RedisEndpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
    int database = 0;
    std::string user;
    std::string password;

    // Throws std::runtime_error for anything else; the message never
    // repeats the URL, which may hold the password.
    [[nodiscard]] static RedisEndpoint parse(std::string_view url);
    // host:port, for messages.
    [[nodiscard]] std::string address() const;
};

struct FreeReply {
    void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, FreeReply>;
struct FreeConnection {
    void operator()(redisContext* connection) const;
};
using RedisConnection = std::unique_ptr<redisContext, FreeConnection>;

// Connections to one Redis server, kept open between uses and shared by the
// threads of the process. A connection that failed is closed, not returned;
// one from the pool that the server closed or reset meanwhile gets the
// commands once more on a new connection. After a failure to reach the
// server, calls fail at once for a pause, then one call at a time tries
// again. Every failure to reach the server, or an error reply, is a
// SessionStoreUnavailable naming the server.
class RedisPool {
public:
    // How long calls fail at once after the server could not be reached,
    // rather than each waiting out the time-outs on a server that hangs.
    static constexpr std::int64_t kOutagePauseMilliseconds = 1000;

    // `clock` times the pause (milliseconds, only compared and added to).
    RedisPool(RedisEndpoint endpoint, SessionClock clock);
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    using Command = std::vector<std::string>;
    // Sends the commands in one round trip; their replies in order.
    [[nodiscard]] std::vector<RedisReply> run(const std::vector<Command>& commands);

private:
    // The replies, on a pooled connection or else a new one.
    [[nodiscard]] std::vector<RedisReply> send(const std::vector<Command>& commands);
    // The replies; the connection goes back to the pool after them.
    [[nodiscard]] std::vector<RedisReply> exchangeAndKeep(RedisConnection connection,
                                                          const std::vector<Command>& commands);
    [[nodiscard]] RedisConnection takeIdle();
    void release(RedisConnection connection);
    // A new connection, logged in and on its database.
    [[nodiscard]] RedisConnection open() const;
    [[noreturn]] void fail(const std::string& what) const;

    RedisEndpoint endpoint_;
    CircuitBreaker breaker_;
    std::mutex mutex_;
    std::vector<RedisConnection> idle_;
};

// Sessions in Redis ("sessions": {"driver": "redis", "url": ...}), shared by
// every instance that names the same server. A session is a hash under
// "<prefix><id>": a marker field, and each value as JSON under "v:" and its
// key (strings kept byte for byte, JsonStrings::Bytes); Redis expires the hash, and every use
// pushes the expiry back. Each call is one round trip; writes go in MULTI blocks, so two instances
// writing different keys of one session lose neither.
class RedisSessionStore final : public SessionStore {
public:
    // Redis keeps the time to live itself; `clock` times only the pause
    // after an outage.
    RedisSessionStore(RedisEndpoint endpoint, std::string prefix,
                      SessionClock clock = steadyMilliseconds);

    void setTtl(std::int64_t seconds) override;
    // Redis expires sessions itself, and keeps as many as it has memory for.
    void setCleanupInterval(std::int64_t) override {}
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
    [[nodiscard]] std::string keyOf(std::string_view id) const;
    [[nodiscard]] RedisPool::Command expire(std::string_view id) const;

    RedisPool pool_;
    std::string prefix_;
    std::atomic<std::int64_t> ttlMilliseconds_{kDefaultTtlSeconds * 1000};
};

} // namespace halvix::server
