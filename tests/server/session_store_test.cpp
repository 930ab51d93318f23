#include "server/session_store.hpp"

#include "runtime/json.hpp"
#include "server/redis_session_store.hpp"
#include "server/session_drivers.hpp"
#include "server/session_handle.hpp"
#include "server/sqlite_session_store.hpp"
#include "support/database.hpp"
#include "support/eventually.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace halvix::server {
namespace {

using namespace std::chrono_literals;

bool isSessionId(const std::string& id) {
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
               std::string::npos;
}

// The sessions configuration for `driver`, with a server of the test's own
// when the driver needs one, and time that moves only when told to.
class DriverSetting {
public:
    DriverSetting(const std::string& driver, const std::filesystem::path& folder) {
        std::string settings = "{\"driver\": \"" + driver + "\"";
        if (driver == "redis") {
            redis_ = std::make_unique<test::RedisServer>(folder);
            settings += ", \"url\": \"" + redis_->url() + "\"";
        }
        config_ = parseJson("{\"sessions\": " + settings + "}}");
    }
    [[nodiscard]] const Value& config() const { return config_; }
    [[nodiscard]] SessionClock clock() {
        return [this] { return now_.load(); };
    }
    // Moves time on: the test clock, or, for Redis, which keeps its own,
    // every session's remaining time to live.
    void elapse(std::chrono::milliseconds span) {
        now_ += span.count();
        if (redis_) redis_->shortenEveryTtl(span);
    }

private:
    std::unique_ptr<test::RedisServer> redis_;
    Value config_;
    std::atomic<std::int64_t> now_{1'000'000};
};

// The rules every driver keeps, run against each.
class EveryDriver : public ::testing::TestWithParam<std::string> {
protected:
    test::TempDir dir_;
    DriverSetting setting_{GetParam(), dir_.path()};
    std::shared_ptr<SessionStore> store_ = makeSessionStore(
        loadProjectSettings(setting_.config()).sessions, dir_.path(), setting_.clock());
};

INSTANTIATE_TEST_SUITE_P(Sessions, EveryDriver, ::testing::Values("memory", "sqlite", "redis"));

TEST_P(EveryDriver, ResumesOnlySessionsItIssued) {
    SessionStore& store = *store_;
    const std::string first = store.create();
    EXPECT_TRUE(isSessionId(first)) << first;
    const std::string second = store.create();
    EXPECT_TRUE(isSessionId(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_TRUE(store.resume(first));
    EXPECT_FALSE(store.resume(std::string(32, 'a')));
    EXPECT_FALSE(store.resume(""));
    EXPECT_EQ(store.size(), 2U); // resuming creates nothing
}

TEST_P(EveryDriver, StoresValues) {
    SessionStore& store = *store_;
    const std::string id = store.create();
    EXPECT_TRUE(store.get(id, "k").isNil());
    store.set(id, "k", Value(1));
    EXPECT_EQ(store.get(id, "k").asInteger(), 1);
    store.set(id, "k", Value("two"));
    EXPECT_EQ(store.get(id, "k").asString(), "two");
    EXPECT_TRUE(store.remove(id, "k"));
    EXPECT_FALSE(store.remove(id, "k"));
    EXPECT_TRUE(store.get("unknown", "k").isNil());
    EXPECT_FALSE(store.remove("unknown", "k"));
    EXPECT_EQ(store.size(), 1U); // unknown ids create nothing
}

// A session keeps byte strings as they were set, in keys as in values:
// ill-formed UTF-8, control bytes and NUL included.
TEST_P(EveryDriver, KeepsEveryByteOfAValue) {
    SessionStore& store = *store_;
    const std::string id = store.create();
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
    bytes += "\xc3 \xed\xa0\x80 caf\xc3\xa9";
    const std::string key = "k\xff\x01";
    const Value value(Array{Value(bytes), Value(Object{{bytes, Value("\x80\t")}})});
    store.set(id, key, value);
    EXPECT_TRUE(store.get(id, key).equals(value));
    const std::optional<SessionStore::Values> loaded = store.load(id);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->count(key), 1U);
    EXPECT_TRUE(loaded->at(key).equals(value));
}

TEST(MemorySessionStore, EvictsTheLeastRecentlyUsed) {
    MemorySessionStore store;
    store.setMaxSessions(2);
    const std::string a = store.create();
    const std::string b = store.create();
    const std::string c = store.create();
    EXPECT_EQ(store.size(), 2U);
    EXPECT_FALSE(store.resume(a));
    EXPECT_TRUE(store.resume(b));
    EXPECT_TRUE(store.resume(c));

    MemorySessionStore touched;
    touched.setMaxSessions(2);
    const std::string x = touched.create();
    const std::string y = touched.create();
    (void)touched.get(x, "any"); // x is now the most recently used
    (void)touched.create();
    EXPECT_TRUE(touched.resume(x));
    EXPECT_FALSE(touched.resume(y));
}

// A visitor who only saw a form holds nothing but a token; when the store
// is full such sessions go first, so anonymous traffic cannot log users out.
TEST(MemorySessionStore, EvictsTokenOnlySessionsBeforeSessionsWithData) {
    MemorySessionStore store;
    store.setMaxSessions(3);
    const std::string user = store.create();
    store.set(user, "user", Value("ada"));
    const std::string visitor = store.create();
    store.set(visitor, std::string(SessionStore::kTokenKey), Value("t"));
    const std::string other = store.create();
    store.set(other, "user", Value("bob"));
    for (int i = 0; i < 10; ++i) (void)store.create(); // a crawler
    EXPECT_EQ(store.size(), 3U);
    EXPECT_TRUE(store.resume(user));
    EXPECT_TRUE(store.resume(other));
    EXPECT_FALSE(store.resume(visitor));

    // Among sessions with data the least recently used goes; a session
    // whose data was all removed counts as empty again.
    store.setMaxSessions(2);
    EXPECT_EQ(store.size(), 2U);
    EXPECT_TRUE(store.remove(other, "user"));
    (void)store.create();
    EXPECT_TRUE(store.resume(user));
    EXPECT_FALSE(store.resume(other));
}

// Past the cap, token-only sessions go first, then sessions with data that
// never went through regenerate() (anonymous carts), then regenerated ones
// (log-ins), each least recently used first, whatever the order of use
// across those classes.
TEST(MemorySessionStore, EvictsAnonymousSessionsBeforeRegeneratedOnes) {
    MemorySessionStore store;
    const std::string token(SessionStore::kTokenKey);
    const auto withData = [&](const std::string& id) {
        store.set(id, "cart", Value(1));
        return id;
    };
    const auto tokenOnly = [&](const std::string& id) {
        store.set(id, token, Value("t"));
        return id;
    };
    // Oldest first: a log-in, a cart and a form in turn, twice.
    const std::string login1 = withData(store.regenerate(store.create()));
    const std::string cart1 = withData(store.create());
    const std::string form1 = tokenOnly(store.create());
    const std::string login2 = store.regenerate(""); // regenerated before any data
    const std::string cart2 = withData(store.create());
    const std::string form2 = tokenOnly(store.create());
    (void)store.get(login1, "cart"); // used last, but still a log-in
    const std::string evictionOrder[] = {form1, form2, cart1, cart2, login2, login1};
    for (std::size_t kept = 5; kept > 0; --kept) {
        store.setMaxSessions(kept);
        SCOPED_TRACE(kept);
        EXPECT_EQ(store.size(), kept);
        for (std::size_t i = 0; i < std::size(evictionOrder); ++i) {
            EXPECT_EQ(store.resume(evictionOrder[i]), i >= std::size(evictionOrder) - kept) << i;
        }
    }
}

TEST(MemorySessionStore, NeverEvictsTheSessionJustCreated) {
    MemorySessionStore store;
    store.setMaxSessions(1);
    const std::string a = store.create();
    store.set(a, "k", Value(1));
    const std::string b = store.create();
    EXPECT_TRUE(store.resume(b));
    EXPECT_FALSE(store.resume(a));
}

// What a request does with its session, on every driver: nothing stored
// and no cookie until the session is needed, the CSRF token kept from one
// request to the next, and a destroyed session's cookie expired.
TEST_P(EveryDriver, RequestsCreateSessionsOnlyWhenNeeded) {
    SessionStore& store = *store_;
    const std::string attributes = "; Path=/";
    {
        SessionHandle reader(store, std::nullopt);
        EXPECT_TRUE(reader.get("user").isNil());
        EXPECT_EQ(reader.storedToken(), "");
        EXPECT_EQ(reader.cookie(attributes), std::nullopt);
    }
    EXPECT_EQ(store.size(), 0U);

    SessionHandle form(store, std::nullopt);
    const std::string token = form.token();
    const std::optional<std::string> cookie = form.cookie(attributes);
    ASSERT_TRUE(cookie.has_value());
    const std::string id = cookie->substr(15, 32);
    EXPECT_EQ(*cookie, "HALVIX_SESSION=" + id + attributes);

    SessionHandle submit(store, id);
    EXPECT_EQ(submit.storedToken(), token);
    EXPECT_EQ(submit.token(), token);
    EXPECT_EQ(submit.cookie(attributes), std::nullopt); // nothing new to tell the browser
    submit.destroy();
    EXPECT_EQ(submit.cookie(attributes), "HALVIX_SESSION=" + attributes + "; Max-Age=0");
    EXPECT_FALSE(store.resume(id));
    EXPECT_EQ(SessionHandle(store, id).storedToken(), "");
}

TEST_P(EveryDriver, RegenerateMovesTheDataToANewId) {
    SessionStore& store = *store_;
    const std::string id = store.create();
    store.set(id, "user", Value("ada"));
    const std::string renewed = store.regenerate(id);
    EXPECT_TRUE(isSessionId(renewed));
    EXPECT_NE(renewed, id);
    EXPECT_FALSE(store.resume(id));
    EXPECT_EQ(store.get(renewed, "user").asString(), "ada");
    EXPECT_EQ(store.size(), 1U);

    const std::string fresh = store.regenerate("gone");
    EXPECT_TRUE(store.get(fresh, "user").isNil());

    store.destroy(renewed);
    EXPECT_FALSE(store.resume(renewed));
    store.destroy("gone"); // unknown ids are fine
    EXPECT_EQ(store.size(), 1U);
}

// One request over the store: `use` works on its session, which is then
// finished as the server finishes it; returns the session's id after it.
std::string request(SessionStore& store, const std::string& id,
                    const std::function<void(SessionHandle&)>& use) {
    SessionHandle session(store, id.empty() ? std::nullopt : std::optional(id));
    use(session);
    session.finish();
    return session.exists() ? session.id() : std::string();
}

std::string flashedText(SessionHandle& session, const std::string& key) {
    const Value value = session.flashed(key);
    return value.isNil() ? "nil" : value.asString();
}

// What one request flashes is read by the next request that uses its
// session, as often as it likes, and is gone after that request, read or
// not. A request that never uses its session leaves it for the next.
TEST_P(EveryDriver, FlashedValuesLiveForTheNextRequestThatUsesTheSession) {
    SessionStore& store = *store_;
    struct Step {
        const char* name;
        std::function<void(SessionHandle&)> use;
    };
    std::string id;
    std::vector<std::string> seen;
    const auto read = [&](const char* key) {
        return [&seen, key](SessionHandle& session) {
            seen.push_back(flashedText(session, key) + " " + flashedText(session, key));
        };
    };
    const Step steps[] = {
        {"flashes two values, reads its own as nil",
         [&](SessionHandle& session) {
             session.flash("notice", Value("saved"));
             session.flash("error", Value("late"));
             session.flash("error", Value("none"));
             seen.push_back(flashedText(session, "notice"));
         }},
        {"reads both, twice",
         [&](SessionHandle& session) {
             read("notice")(session);
             read("error")(session);
         }},
        {"finds them gone", read("notice")},
        {"flashes again", [](SessionHandle& session) { session.flash("notice", Value("again")); }},
        {"does not read it", [](SessionHandle& session) { (void)session.get("user"); }},
        {"finds it dropped unread", read("notice")},
        {"flashes before a redirect",
         [](SessionHandle& session) { session.flash("notice", Value("hop")); }},
        {"redirects without its session", [](SessionHandle&) {}},
        {"reads it at the end of the chain", read("notice")},
        {"flashes once more",
         [](SessionHandle& session) { session.flash("notice", Value("old")); }},
        {"reads and flashes anew",
         [&](SessionHandle& session) {
             read("notice")(session);
             session.flash("notice", Value("new"));
         }},
        {"sees only the new value", read("notice")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        id = request(store, id, step.use);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"nil", "saved saved", "none none", "nil nil",
                                              "nil nil", "hop hop", "old old", "new new"}));
    EXPECT_TRUE(store.get(id, std::string(SessionStore::kFlashKey)).isNil());
}

// A form sent back keeps its fields but the CSRF token and passwords; the
// next request reads them, and a log-out drops what the session was left.
TEST_P(EveryDriver, FlashedInputLeavesOutSecretsAndEndsWithTheSession) {
    SessionStore& store = *store_;
    const Object form{{"email", Value("ada@example.com")},
                      {"_csrf", Value("token")},
                      {"password", Value("secret")},
                      {"New_Password_Confirmation", Value("secret")},
                      {"note", Value("caf\xc3\xa9 \xff")}};
    Object kept;
    std::string id = request(store, "", [&](SessionHandle& session) {
        kept = session.flashInput(form);
        EXPECT_TRUE(session.oldInput("email").isNil()); // for the next request
    });
    EXPECT_TRUE(Value(kept).equals(
        Value(Object{{"email", Value("ada@example.com")}, {"note", Value("caf\xc3\xa9 \xff")}})));
    id = request(store, id, [](SessionHandle& session) {
        EXPECT_EQ(session.oldInput("email").asString(), "ada@example.com");
        EXPECT_EQ(session.oldInput("note").asString(), "caf\xc3\xa9 \xff");
        EXPECT_TRUE(session.oldInput("password").isNil());
        EXPECT_TRUE(session.get(std::string(SessionStore::kFlashKey)).isNil()); // not data
        session.flash("notice", Value("bye"));
        session.destroy();
        EXPECT_TRUE(session.oldInput("email").isNil());
        session.flash("notice", Value("logged out"));
    });
    (void)request(store, id, [](SessionHandle& session) {
        EXPECT_EQ(flashedText(session, "notice"), "logged out");
        EXPECT_TRUE(session.oldInput("email").isNil());
    });
    EXPECT_EQ(store.size(), 1U); // the destroyed session is gone
}

TEST(SessionFlash, SecretFields) {
    struct Case {
        std::string_view name;
        bool secret;
    };
    const Case cases[] = {
        {"_csrf", true},
        {"password", true},
        {"PASSWORD", true},
        {"password_confirmation", true},
        {"current_password", true},
        {"userPassWord2", true},
        {"email", false},
        {"_csrf_token", false},
        {"_CSRF", false},
        {"pass", false},
        {"", false},
        {std::string_view("pass\0word", 9), false},
        {"passw\xc3\xb6rd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSecretField(c.name), c.secret);
    }
}

TEST(MemorySessionStore, SettersFallBackToDefaults) {
    MemorySessionStore store;
    store.setMaxSessions(0); // one session at most
    (void)store.create();
    (void)store.create();
    EXPECT_EQ(store.size(), 1U);
    store.setTtl(0);
    store.setTtl(-5);
    store.setCleanupInterval(0);
    const std::string id = store.create();
    EXPECT_TRUE(store.resume(id)); // a default time to live, not zero
}

TEST_P(EveryDriver, ExpiresAfterItsTimeToLive) {
    SessionStore& store = *store_;
    store.setTtl(1);
    const std::string id = store.create();
    store.set(id, "k", Value(1));
    setting_.elapse(600ms);
    EXPECT_FALSE(store.remove(id, "missing")); // still alive, and its life extended
    setting_.elapse(600ms);
    EXPECT_EQ(store.get(id, "k").asInteger(), 1);
    setting_.elapse(1001ms);
    EXPECT_TRUE(store.get(id, "k").isNil());
    EXPECT_FALSE(store.resume(id));
    EXPECT_EQ(store.size(), 0U);
}

// The cleanup thread removes expired sessions by itself: the rows go from
// the file without any call on the store.
TEST(SqliteSessionStore, TheCleanupThreadRemovesExpiredSessions) {
    test::TempDir dir;
    const auto path = dir.path() / "sessions.sqlite";
    std::atomic<std::int64_t> now{1'000'000};
    SqliteSessionStore store(path, [&] { return now.load(); });
    store.setTtl(1);
    const std::string expired = store.create();
    now += 500;
    const std::string alive = store.create();
    now += 600; // the first is past its time to live, the second is not
    const auto rows = [&] {
        return test::queryText(path, "SELECT group_concat(id) FROM halvix_sessions");
    };
    EXPECT_NE(rows().find(expired), std::string::npos);
    store.setCleanupInterval(1);
    EXPECT_TRUE(test::eventually([&] { return rows() == alive; }, 5s)) << rows();
}

TEST(MemorySessionStore, DestructionWakesTheCleanupThread) {
    const auto start = std::chrono::steady_clock::now();
    {
        MemorySessionStore store;
        store.setCleanupInterval(3600);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A SQLite store outlives its process: another store over the same file
// resumes the session with its values; a driver the program does not know
// is refused by name.
TEST(SqliteSessionStore, SessionsOutliveTheStore) {
    test::TempDir dir;
    const auto path = dir.path() / "storage/sessions.sqlite";
    std::string id;
    {
        SqliteSessionStore first(path);
        id = first.create();
        first.set(id, "user", parseJson("{\"name\": \"Ada\", \"roles\": [\"admin\"]}"));
    }
    SqliteSessionStore second(path);
    EXPECT_TRUE(second.resume(id));
    EXPECT_EQ(second.get(id, "user").toString(), "{name: Ada, roles: [admin]}");
    EXPECT_EQ(makeSessionStore(SessionSettings{}, dir.path())->size(), 0U); // memory by default
    EXPECT_THROW(
        {
            try {
                SessionSettings unknown;
                unknown.driver = "disk";
                (void)makeSessionStore(unknown, dir.path());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unknown session driver 'disk'.");
                throw;
            }
        },
        std::runtime_error);
}

TEST(RedisEndpoint, ReadsEveryPartOfTheUrl) {
    struct Case {
        std::string url;
        std::string address;
        int database;
        std::string user;
        std::string password;
    };
    for (const Case& c : std::vector<Case>{
             {"redis://", "127.0.0.1:6379", 0, "", ""},
             {"redis://cache.internal", "cache.internal:6379", 0, "", ""},
             {"redis://10.0.0.5:6380/3", "10.0.0.5:6380", 3, "", ""},
             {"redis://:s3cret@localhost:7000/1", "localhost:7000", 1, "", "s3cret"},
             {"redis://app:p@ss@host/", "host:6379", 0, "app", "p@ss"},
         }) {
        SCOPED_TRACE(c.url);
        const RedisEndpoint endpoint = RedisEndpoint::parse(c.url);
        EXPECT_EQ(endpoint.address(), c.address);
        EXPECT_EQ(endpoint.database, c.database);
        EXPECT_EQ(endpoint.user, c.user);
        EXPECT_EQ(endpoint.password, c.password);
    }
    for (const std::string url : {"http://host", "redis://host:port", "redis://host:0",
                                  "redis://host/db", "redis://secret@host"}) {
        SCOPED_TRACE(url);
        try {
            (void)RedisEndpoint::parse(url);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        }
    }
}

// Two stores over one server are two instances of an application: what one
// writes, the other reads, and writes to different keys of one session at
// once keep both. Values are JSON in a hash that Redis expires.
TEST(RedisSessionStore, InstancesShareSessionsThroughTheServer) {
    test::TempDir dir;
    const test::RedisServer redis(dir.path());
    RedisSessionStore first(RedisEndpoint::parse(redis.url()), "app:");
    RedisSessionStore second(RedisEndpoint::parse(redis.url()), "app:");
    first.setTtl(60);
    second.setTtl(60);
    const std::string id = first.create();
    EXPECT_TRUE(second.resume(id));
    second.set(id, "user", parseJson("{\"name\": \"Ada\"}"));
    EXPECT_EQ(first.get(id, "user").toString(), "{name: Ada}");

    std::vector<std::thread> writers;
    for (SessionStore* store :
         {static_cast<SessionStore*>(&first), static_cast<SessionStore*>(&second)}) {
        writers.emplace_back([store, &id, index = writers.size()] {
            for (int i = 0; i < 50; ++i)
                store->set(id, "k" + std::to_string(index * 50 + i), Value(i));
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (int key = 0; key < 100; ++key) {
        EXPECT_EQ(first.get(id, "k" + std::to_string(key)).asInteger(), key % 50) << key;
    }

    redisContext* raw = redisConnect("127.0.0.1", redis.port());
    ASSERT_NE(raw, nullptr);
    auto* stored = static_cast<redisReply*>(redisCommand(raw, "HGET app:%s v:user", id.c_str()));
    EXPECT_EQ(parseJson(std::string(stored->str, stored->len)).toString(), "{name: Ada}");
    freeReplyObject(stored);
    auto* ttl = static_cast<redisReply*>(redisCommand(raw, "PTTL app:%s", id.c_str()));
    EXPECT_GT(ttl->integer, 50000);
    EXPECT_LE(ttl->integer, 60000);
    freeReplyObject(ttl);
    redisFree(raw);
}

// Redis down, or refusing the program: every call says so and names the
// server, never answering as if the session were empty.
TEST(RedisSessionStore, AnUnreachableServerIsAnErrorNotAnEmptySession) {
    test::TempDir dir;
    test::RedisServer redis(dir.path(), "right-password");
    RedisEndpoint endpoint = RedisEndpoint::parse(redis.url());
    endpoint.password = "right-password";
    RedisSessionStore store(endpoint, "s:");
    const std::string id = store.create();
    store.set(id, "user", Value("ada"));

    endpoint.password = "wrong-password";
    RedisSessionStore refused(endpoint, "s:");
    EXPECT_THROW((void)refused.resume(id), SessionStoreUnavailable);

    redis.stop();
    const std::string where = "Session store unavailable: Redis at " + endpoint.address() + ": ";
    const std::vector<std::function<void()>> calls{
        [&] { (void)store.resume(id); }, [&] { (void)store.get(id, "user"); },
        [&] { store.set(id, "user", Value("bob")); }, [&] { (void)store.create(); },
        [&] { (void)store.regenerate(id); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SessionStoreUnavailable& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(where)) << error.what();
        }
    }
}

// The message of the SessionStoreUnavailable that `call` throws, or "".
std::string unavailability(const std::function<void()>& call) {
    try {
        call();
    } catch (const SessionStoreUnavailable& error) {
        return error.what();
    }
    return "";
}

// A server that hangs costs one call its time-out; then calls fail at once
// for a pause without asking it (so even a server that answers again is
// not asked), and after the pause a call reaches it again.
TEST(RedisSessionStore, AfterAHungServerCallsFailAtOnceForAPause) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    std::atomic<std::int64_t> now{0};
    RedisSessionStore store(RedisEndpoint::parse(redis.url()), "s:", [&] { return now.load(); });
    const std::string id = store.create();
    store.set(id, "user", Value("ada"));
    const std::string where =
        "Session store unavailable: Redis at 127.0.0.1:" + std::to_string(redis.port()) +
        ": no answer within 2 s";

    redis.pause();
    EXPECT_EQ(unavailability([&] { (void)store.get(id, "user"); }), where);
    redis.resume();
    const std::string heldBack =
        where + " (requests fail at once for 1000 ms after such a failure)";
    for (const std::int64_t elapsed : {std::int64_t{0}, RedisPool::kOutagePauseMilliseconds - 1}) {
        SCOPED_TRACE(elapsed);
        now = elapsed;
        EXPECT_EQ(unavailability([&] { (void)store.load(id); }), heldBack);
        EXPECT_EQ(unavailability([&] { store.set(id, "user", Value("bob")); }), heldBack);
    }
    now = RedisPool::kOutagePauseMilliseconds;
    EXPECT_EQ(store.get(id, "user").asString(), "ada"); // the held-back set never ran
    EXPECT_TRUE(store.resume(id));
}

// A restart breaks the pooled connections; the next call finds that out
// and goes again on a new one instead of failing, also for a write large
// enough to meet the reset mid-way (which must not raise SIGPIPE).
TEST(RedisSessionStore, AfterARestartTheNextCallGoesOnANewConnection) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    RedisSessionStore store(RedisEndpoint::parse(redis.url()), "s:", [] { return 0; });
    const std::string before = store.create();

    redis.restart();
    const std::string after = store.create();
    EXPECT_FALSE(store.resume(before)); // nothing kept across the restart
    EXPECT_TRUE(store.resume(after));

    redis.restart();
    const std::string large(8 << 20, 'x');
    store.set(after, "large", Value(large));
    EXPECT_EQ(store.get(after, "large").asString().size(), large.size());
}

// A store that counts what a request asks of it.
class CountingStore final : public SessionStore {
public:
    int loads = 0;
    int gets = 0;
    int sets = 0;
    int removes = 0;
    bool unreachable = false; // every load fails, as with Redis down

    void setTtl(std::int64_t seconds) override { inner_.setTtl(seconds); }
    void setCleanupInterval(std::int64_t seconds) override { inner_.setCleanupInterval(seconds); }
    void setMaxSessions(std::uint64_t count) override { inner_.setMaxSessions(count); }
    std::optional<Values> load(const std::string& id) override {
        ++loads;
        if (unreachable) throw SessionStoreUnavailable("Session store unavailable: down");
        return inner_.load(id);
    }
    std::string create() override { return inner_.create(); }
    std::string regenerate(const std::string& id) override { return inner_.regenerate(id); }
    void destroy(const std::string& id) override { inner_.destroy(id); }
    Value get(const std::string& id, const std::string& key) override {
        ++gets;
        return inner_.get(id, key);
    }
    void set(const std::string& id, const std::string& key, Value value) override {
        ++sets;
        inner_.set(id, key, std::move(value));
    }
    bool remove(const std::string& id, const std::string& key) override {
        ++removes;
        return inner_.remove(id, key);
    }
    std::size_t size() override { return inner_.size(); }

private:
    MemorySessionStore inner_;
};

// A request reads its session once, however often the script asks (one
// round trip to Redis), sees its own writes, which reach the store at once,
// and keeps its values across a regeneration, which replaces its token.
TEST(SessionHandle, ReadsTheStoreOnceAndWritesThrough) {
    CountingStore store;
    const std::string id = store.create();
    store.set(id, "user", Value("ada"));
    SessionHandle request(store, id);
    EXPECT_EQ(request.get("user").asString(), "ada");
    EXPECT_TRUE(request.get("missing").isNil());
    EXPECT_EQ(request.storedToken(), "");
    const std::string token = request.token();
    EXPECT_EQ(request.storedToken(), token);
    request.set("cart", Value(3));
    EXPECT_EQ(request.get("cart").asInteger(), 3);
    EXPECT_EQ(store.get(id, "cart").asInteger(), 3);
    EXPECT_TRUE(request.remove("cart"));
    EXPECT_TRUE(request.get("cart").isNil());
    request.regenerate();
    EXPECT_NE(request.id(), id);
    EXPECT_TRUE(request.exists());
    EXPECT_EQ(request.get("user").asString(), "ada");
    const std::string renewed = request.storedToken();
    EXPECT_EQ(renewed.size(), token.size());
    EXPECT_NE(renewed, token);
    EXPECT_EQ(store.loads, 1);
    EXPECT_EQ(store.gets, 1); // the direct check above
    EXPECT_EQ(store.sets, 4); // user, token, cart, the new token
    EXPECT_EQ(store.get(request.id(), std::string(SessionStore::kTokenKey)).asString(), renewed);

    SessionHandle stranger(store, std::string(32, 'x'));
    EXPECT_FALSE(stranger.exists());
    EXPECT_TRUE(stranger.get("user").isNil());
    EXPECT_EQ(stranger.cookie("; Path=/"), std::nullopt); // nothing created
}

// A request reads its session only when it first uses it, so one that
// never does costs the store nothing; once the store failed, every later
// use fails at once without asking it again.
TEST(SessionHandle, ReadsTheStoreOnlyWhenUsedAndFailsAtOnceAfterAFailure) {
    CountingStore store;
    const std::string id = store.create();
    const SessionHandle untouched(store, id);
    EXPECT_EQ(untouched.cookie("; Path=/"), std::nullopt);
    EXPECT_EQ(store.loads, 0);

    store.unreachable = true;
    SessionHandle request(store, id);
    const std::vector<std::pair<std::string, std::function<void()>>> uses{
        {"get", [&] { (void)request.get("user"); }},
        {"set", [&] { request.set("user", Value("bob")); }},
        {"token", [&] { (void)request.token(); }},
        {"id", [&] { (void)request.id(); }},
        {"remove", [&] { (void)request.remove("user"); }},
        {"destroy", [&] { request.destroy(); }},
    };
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unavailability(use), "Session store unavailable: down");
    }
    EXPECT_EQ(store.loads, 1);
    EXPECT_EQ(store.sets, 0);
    EXPECT_EQ(request.failure(), "Session store unavailable: down");
}

// Flash data costs a request that never uses its session nothing; the
// request it was left for drops it in one write at its end, none when it
// flashed its own, which replaced it in the store already.
TEST(SessionHandle, DropsReceivedFlashDataInOneWrite) {
    CountingStore store;
    const std::string id = store.create();
    store.set(id, std::string(SessionStore::kFlashKey),
              FlashData{{{"notice", Value("hi")}}, {}}.toValue());
    store.sets = 0;
    SessionHandle(store, id).finish();
    EXPECT_EQ(store.loads + store.sets + store.removes, 0);

    SessionHandle reader(store, id);
    EXPECT_EQ(reader.flashed("notice").asString(), "hi");
    EXPECT_EQ(reader.flashed("notice").asString(), "hi");
    reader.finish();
    EXPECT_EQ(store.removes, 1);
    EXPECT_EQ(store.sets, 0);
    EXPECT_EQ(reader.cookie("; Path=/"), std::nullopt); // the browser's cookie still holds

    SessionHandle plain(store, id);
    EXPECT_TRUE(plain.flashed("notice").isNil());
    plain.finish();
    EXPECT_EQ(store.removes, 1); // nothing was left

    SessionHandle(store, id).flash("notice", Value("one"));
    SessionHandle relay(store, id);
    relay.flash("notice", Value("two"));
    relay.finish();
    EXPECT_EQ(store.removes, 1);
    EXPECT_EQ(store.sets, 2);
    EXPECT_EQ(SessionHandle(store, id).flashed("notice").asString(), "two");
}

} // namespace
} // namespace halvix::server
