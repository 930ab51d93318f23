#pragma once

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

// Connections to one Redis server, kept open between uses and shared by the
// threads of the process. A connection that failed is closed, not returned.
// Every failure to reach the server, or an error reply, is a
// SessionStoreUnavailable naming the server.
class RedisPool {
public:
    explicit RedisPool(RedisEndpoint endpoint);
    ~RedisPool();
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    using Command = std::vector<std::string>;
    // Sends the commands in one round trip; their replies in order.
    [[nodiscard]] std::vector<RedisReply> run(const std::vector<Command>& commands);

private:
    [[nodiscard]] redisContext* acquire();
    void release(redisContext* connection);
    [[nodiscard]] redisContext* connect() const;
    // Sends the commands and reads their replies; a connection that breaks
    // is freed and the failure thrown.
    [[nodiscard]] std::vector<RedisReply> exchange(redisContext* connection,
                                                   const std::vector<Command>& commands);
    [[noreturn]] void fail(const std::string& what) const;

    RedisEndpoint endpoint_;
    std::mutex mutex_;
    std::vector<redisContext*> idle_;
};

// Sessions in Redis ("sessions": {"driver": "redis", "url": ...}), shared by
// every instance that names the same server. A session is a hash under
// "<prefix><id>": a marker field, and each value as JSON under "v:" and its
// key (strings kept byte for byte, JsonStrings::Bytes); Redis expires the hash, and every use pushes the expiry back. Each
// call is one round trip; writes go in MULTI blocks, so two instances
// writing different keys of one session lose neither.
class RedisSessionStore final : public SessionStore {
public:
    RedisSessionStore(RedisEndpoint endpoint, std::string prefix);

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

private:
    [[nodiscard]] std::string keyOf(std::string_view id) const;
    [[nodiscard]] RedisPool::Command expire(std::string_view id) const;

    RedisPool pool_;
    std::string prefix_;
    std::atomic<std::int64_t> ttlMilliseconds_{kDefaultTtlSeconds * 1000};
};

} // namespace halvix::server
