#include "server/session_store.hpp"

#include "runtime/json.hpp"
#include "server/session_drivers.hpp"
#include "server/sqlite_session_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace halvix::server {
namespace {

using namespace std::chrono_literals;

bool isSessionId(const std::string& id) {
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
               std::string::npos;
}

// The rules every driver keeps, run against each.
class EveryDriver : public ::testing::TestWithParam<std::string> {
protected:
    test::TempDir dir_;
    std::shared_ptr<SessionStore> store_ = makeSessionStore(
        parseJson("{\"sessions\": {\"driver\": \"" + GetParam() + "\"}}"), dir_.path());
};

INSTANTIATE_TEST_SUITE_P(Sessions, EveryDriver, ::testing::Values("memory", "sqlite"));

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

TEST(MemorySessionStore, NeverEvictsTheSessionJustCreated) {
    MemorySessionStore store;
    store.setMaxSessions(1);
    const std::string a = store.create();
    store.set(a, "k", Value(1));
    const std::string b = store.create();
    EXPECT_TRUE(store.resume(b));
    EXPECT_FALSE(store.resume(a));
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
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(store.remove(id, "missing")); // still alive, and its life extended
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(store.get(id, "k").asInteger(), 1);
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(store.get(id, "k").isNil());
    EXPECT_FALSE(store.resume(id));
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
    EXPECT_EQ(makeSessionStore(parseJson("{}"), dir.path())->size(), 0U); // memory by default
    EXPECT_THROW(
        {
            try {
                (void)makeSessionStore(parseJson("{\"sessions\": {\"driver\": \"disk\"}}"),
                                       dir.path());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unknown session driver 'disk'.");
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
} // namespace halvix::server
