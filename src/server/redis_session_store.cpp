#include "server/redis_session_store.hpp"

#include "runtime/json.hpp"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <stdexcept>
#include <sys/time.h>

namespace halvix::server {
namespace {

// A server that does not answer within these fails the request instead of
// holding a worker.
constexpr timeval kConnectTimeout{1, 0};
constexpr timeval kCommandTimeout{2, 0};
// Connections kept open for reuse; more may be open while busy.
constexpr std::size_t kMaxIdleConnections = 32;
constexpr std::string_view kMarkerField = "created";
constexpr std::string_view kValuePrefix = "v:";

[[noreturn]] void invalidUrl() {
    throw std::runtime_error(
        "Invalid Redis URL: expected redis://[[user]:password@]host[:port][/database].");
}

int parseNumber(std::string_view text, int low, int high) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < low || number > high)
        invalidUrl();
    return number;
}

bool isError(const redisReply& reply) { return reply.type == REDIS_REPLY_ERROR; }

std::string replyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

std::string fieldOf(std::string_view key) {
    std::string field(kValuePrefix);
    field += key;
    return field;
}

enum class Broken { No, Yes };

// A connection that failed: refused, timed out, or broken by the server
// (closed or reset), which a new connection may get past.
class ConnectionFailure : public std::runtime_error {
public:
    ConnectionFailure(const std::string& reason, Broken broken)
        : std::runtime_error(reason), broken_(broken == Broken::Yes) {}
    [[nodiscard]] bool broken() const { return broken_; }

private:
    bool broken_;
};

// What went wrong on `connection`, `error` being errno just after.
ConnectionFailure failureOf(const redisContext& connection, int error) {
    if (connection.err == REDIS_ERR_EOF) return {connection.errstr, Broken::Yes};
    if (connection.err == REDIS_ERR_IO) {
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return {"no answer within " + std::to_string(kCommandTimeout.tv_sec) + " s",
                    Broken::No};
        }
        if (error == ECONNRESET || error == EPIPE || error == ECONNABORTED)
            return {connection.errstr, Broken::Yes};
    }
    return {connection.errstr[0] != '\0' ? connection.errstr : "no reply", Broken::No};
}

// hiredis writes with write(2), which raises SIGPIPE on a connection the
// server has reset, and that signal ends the process. It stays blocked on
// this thread while a guard lives; one raised meanwhile is taken before
// the thread's mask is restored.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~PipeSignalGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!alreadyPending_ && sigismember(&pending, SIGPIPE) == 1) {
            constexpr timespec kNoWait{0, 0};
            (void)sigtimedwait(&pipe_, nullptr, &kNoWait);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool alreadyPending_ = false;
};

// Sends the commands and reads their replies, in one round trip.
std::vector<RedisReply> roundTrip(redisContext& connection,
                                  const std::vector<RedisPool::Command>& commands) {
    std::vector<const char*> arguments;
    std::vector<std::size_t> lengths;
    for (const RedisPool::Command& command : commands) {
        arguments.clear();
        lengths.clear();
        for (const std::string& argument : command) {
            arguments.push_back(argument.data());
            lengths.push_back(argument.size());
        }
        redisAppendCommandArgv(&connection, static_cast<int>(arguments.size()), arguments.data(),
                               lengths.data());
    }
    const PipeSignalGuard guard;
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        void* reply = nullptr;
        if (redisGetReply(&connection, &reply) != REDIS_OK || reply == nullptr)
            throw failureOf(connection, errno);
        replies.emplace_back(static_cast<redisReply*>(reply));
    }
    return replies;
}

} // namespace

RedisEndpoint RedisEndpoint::parse(std::string_view url) {
    constexpr std::string_view kScheme = "redis://";
    if (!url.starts_with(kScheme)) invalidUrl();
    url.remove_prefix(kScheme.size());
    RedisEndpoint endpoint;
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = url.substr(0, at);
        const std::size_t colon = credentials.find(':');
        if (colon == std::string_view::npos) invalidUrl();
        endpoint.user = credentials.substr(0, colon);
        endpoint.password = credentials.substr(colon + 1);
        url.remove_prefix(at + 1);
    }
    const std::size_t slash = url.find('/');
    std::string_view hostPort = url.substr(0, slash);
    if (slash != std::string_view::npos && slash + 1 < url.size())
        endpoint.database = parseNumber(url.substr(slash + 1), 0, 65535);
    if (const std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        endpoint.port = parseNumber(hostPort.substr(colon + 1), 1, 65535);
        hostPort = hostPort.substr(0, colon);
    }
    if (!hostPort.empty()) endpoint.host = hostPort;
    return endpoint;
}

std::string RedisEndpoint::address() const { return host + ":" + std::to_string(port); }

void FreeReply::operator()(redisReply* reply) const { freeReplyObject(reply); }

void FreeConnection::operator()(redisContext* connection) const { redisFree(connection); }

RedisPool::RedisPool(RedisEndpoint endpoint, SessionClock clock)
    : endpoint_(std::move(endpoint)), breaker_(std::move(clock), kOutagePauseMilliseconds) {}

void RedisPool::fail(const std::string& what) const {
    throw SessionStoreUnavailable("Session store unavailable: Redis at " + endpoint_.address() +
                                  ": " + what);
}

RedisConnection RedisPool::open() const {
    RedisConnection connection(
        redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, kConnectTimeout));
    if (!connection) throw ConnectionFailure("out of memory", Broken::No);
    if (connection->err != 0) throw ConnectionFailure(connection->errstr, Broken::No);
    redisSetTimeout(connection.get(), kCommandTimeout);
    // A new connection logs in and picks its database before its first use.
    std::vector<Command> setup;
    if (!endpoint_.password.empty()) {
        setup.push_back(endpoint_.user.empty()
                            ? Command{"AUTH", endpoint_.password}
                            : Command{"AUTH", endpoint_.user, endpoint_.password});
    }
    if (endpoint_.database != 0) setup.push_back({"SELECT", std::to_string(endpoint_.database)});
    for (const RedisReply& reply : roundTrip(*connection, setup)) {
        if (isError(*reply)) fail(replyText(*reply));
    }
    return connection;
}

RedisConnection RedisPool::takeIdle() {
    const std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    RedisConnection connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
}

void RedisPool::release(RedisConnection connection) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(connection));
}

std::vector<RedisReply> RedisPool::exchangeAndKeep(RedisConnection connection,
                                                   const std::vector<Command>& commands) {
    std::vector<RedisReply> replies = roundTrip(*connection, commands);
    release(std::move(connection));
    return replies;
}

// A pooled connection may have been closed by the server since its last
// use (a restart, an idle time-out): the commands then go once more, on a
// new connection. That holds even when the server ran them before the
// connection broke and only the replies were lost, since running a session
// command twice leaves what running it once does: HSET, PEXPIRE, HDEL and
// DEL set a state rather than add to it, a repeated RENAME fails on the old
// name inside its MULTI while the rest sets the same renamed session, and
// the reads change nothing. Only a repeated HDEL may answer that it removed
// nothing, so session.delete() then says false for a key that was there.
// A time-out is not tried again: the server is slow, not gone.
std::vector<RedisReply> RedisPool::send(const std::vector<Command>& commands) {
    if (RedisConnection pooled = takeIdle()) {
        try {
            return exchangeAndKeep(std::move(pooled), commands);
        } catch (const ConnectionFailure& failure) {
            if (!failure.broken()) throw;
        }
    }
    return exchangeAndKeep(open(), commands);
}

std::vector<RedisReply> RedisPool::run(const std::vector<Command>& commands) {
    std::optional<CircuitBreaker::Pass> pass = breaker_.enter();
    if (!pass) {
        fail(breaker_.outage() + " (requests fail at once for " +
             std::to_string(kOutagePauseMilliseconds) + " ms after such a failure)");
    }
    std::vector<RedisReply> replies;
    try {
        replies = send(commands);
    } catch (const ConnectionFailure& failure) {
        pass->failed(failure.what());
        fail(failure.what());
    }
    pass->succeeded(); // the server answered, if only with an error
    for (const RedisReply& reply : replies) {
        if (isError(*reply)) fail(replyText(*reply));
    }
    return replies;
}

RedisSessionStore::RedisSessionStore(RedisEndpoint endpoint, std::string prefix, SessionClock clock)
    : pool_(std::move(endpoint), std::move(clock)), prefix_(std::move(prefix)) {}

void RedisSessionStore::setTtl(std::int64_t seconds) {
    ttlMilliseconds_ = (seconds > 0 ? seconds : kDefaultTtlSeconds) * 1000;
}

std::string RedisSessionStore::keyOf(std::string_view id) const {
    std::string key = prefix_;
    key += id;
    return key;
}

RedisPool::Command RedisSessionStore::expire(std::string_view id) const {
    return {"PEXPIRE", keyOf(id), std::to_string(ttlMilliseconds_.load())};
}

std::optional<SessionStore::Values> RedisSessionStore::load(const std::string& id) {
    const auto replies = pool_.run({expire(id), {"HGETALL", keyOf(id)}});
    if (replies[0]->integer != 1) return std::nullopt;
    Values values;
    const redisReply& fields = *replies[1];
    for (std::size_t i = 0; i + 1 < fields.elements; i += 2) {
        const std::string field = replyText(*fields.element[i]);
        if (!field.starts_with(kValuePrefix)) continue; // the marker
        values.emplace(field.substr(kValuePrefix.size()),
                       parseJson(replyText(*fields.element[i + 1]), JsonStrings::Bytes));
    }
    return values;
}

std::string RedisSessionStore::create() {
    std::string id = newSessionId();
    (void)pool_.run(
        {{"MULTI"}, {"HSET", keyOf(id), std::string(kMarkerField), "1"}, expire(id), {"EXEC"}});
    return id;
}

// RENAME keeps the values and the expiry in one step; inside MULTI, a
// session that is gone fails only the RENAME, which leaves a new session.
std::string RedisSessionStore::regenerate(const std::string& id) {
    std::string renewed = newSessionId();
    (void)pool_.run({{"MULTI"},
                     {"RENAME", keyOf(id), keyOf(renewed)},
                     {"HSET", keyOf(renewed), std::string(kMarkerField), "1"},
                     expire(renewed),
                     {"EXEC"}});
    return renewed;
}

void RedisSessionStore::destroy(const std::string& id) { (void)pool_.run({{"DEL", keyOf(id)}}); }

Value RedisSessionStore::get(const std::string& id, const std::string& key) {
    const auto replies = pool_.run({{"HGET", keyOf(id), fieldOf(key)}, expire(id)});
    const redisReply& value = *replies[0];
    if (value.type != REDIS_REPLY_STRING) return Value();
    return parseJson(replyText(value), JsonStrings::Bytes);
}

void RedisSessionStore::set(const std::string& id, const std::string& key, Value value) {
    (void)pool_.run({{"MULTI"},
                     {"HSET", keyOf(id), std::string(kMarkerField), "1", fieldOf(key),
                      toJson(value, JsonStrings::Bytes)},
                     expire(id),
                     {"EXEC"}});
}

bool RedisSessionStore::remove(const std::string& id, const std::string& key) {
    const auto replies =
        pool_.run({{"MULTI"}, {"HDEL", keyOf(id), fieldOf(key)}, expire(id), {"EXEC"}});
    const redisReply& results = *replies.back();
    return results.type == REDIS_REPLY_ARRAY && results.elements > 0 &&
           results.element[0]->type == REDIS_REPLY_INTEGER && results.element[0]->integer > 0;
}

std::size_t RedisSessionStore::size() {
    std::size_t count = 0;
    std::string cursor = "0";
    do {
        const auto replies = pool_.run({{"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"}});
        const redisReply& page = *replies[0];
        cursor = replyText(*page.element[0]);
        count += page.element[1]->elements;
    } while (cursor != "0");
    return count;
}

void RedisSessionStore::ping() {
    const auto replies = pool_.run({{"PING"}});
    if (isError(*replies[0])) throw SessionStoreUnavailable(replyText(*replies[0]));
}

} // namespace halvix::server
