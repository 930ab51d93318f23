#include "server/session_store.hpp"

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

TEST(SessionStore, IssuesNewIdsForUnknownRequests) {
    SessionStore store;
    const std::string first = store.ensureSession(std::nullopt);
    EXPECT_TRUE(isSessionId(first)) << first;
    EXPECT_NE(store.ensureSession(std::string()), first);
    EXPECT_EQ(store.ensureSession(first), first);
    const std::string invented(32, 'a');
    const std::string issued = store.ensureSession(invented);
    EXPECT_NE(issued, invented);
    EXPECT_TRUE(isSessionId(issued));
    EXPECT_EQ(store.size(), 3U);
}

TEST(SessionStore, StoresValues) {
    SessionStore store;
    const std::string id = store.ensureSession(std::nullopt);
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

TEST(SessionStore, EvictsTheLeastRecentlyUsed) {
    SessionStore store;
    store.setMaxSessions(2);
    const std::string a = store.ensureSession(std::nullopt);
    std::this_thread::sleep_for(2ms);
    const std::string b = store.ensureSession(std::nullopt);
    std::this_thread::sleep_for(2ms);
    const std::string c = store.ensureSession(std::nullopt);
    EXPECT_EQ(store.size(), 2U);
    EXPECT_NE(store.ensureSession(a), a); // a was evicted (and this evicts b)

    SessionStore touched;
    touched.setMaxSessions(2);
    const std::string x = touched.ensureSession(std::nullopt);
    std::this_thread::sleep_for(2ms);
    const std::string y = touched.ensureSession(std::nullopt);
    std::this_thread::sleep_for(2ms);
    (void)touched.get(x, "any"); // x is now the most recently used
    std::this_thread::sleep_for(2ms);
    (void)touched.ensureSession(std::nullopt);
    EXPECT_EQ(touched.ensureSession(x), x);
    EXPECT_NE(touched.ensureSession(y), y);
    (void)b;
    (void)c;
}

TEST(SessionStore, SettersFallBackToDefaults) {
    SessionStore store;
    store.setMaxSessions(0); // one session at most
    (void)store.ensureSession(std::nullopt);
    (void)store.ensureSession(std::nullopt);
    EXPECT_EQ(store.size(), 1U);
    store.setTtl(0);
    store.setTtl(-5);
    store.setCleanupInterval(0);
    const std::string id = store.ensureSession(std::nullopt);
    EXPECT_EQ(store.ensureSession(id), id); // a default time to live, not zero
}

TEST(SessionStore, ExpiresAfterItsTimeToLive) {
    SessionStore store;
    store.setTtl(1);
    const std::string id = store.ensureSession(std::nullopt);
    store.set(id, "k", Value(1));
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(store.remove(id, "missing")); // still alive, and its life extended
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(store.get(id, "k").asInteger(), 1);
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(store.get(id, "k").isNil());
    EXPECT_NE(store.ensureSession(id), id);
}

TEST(SessionStore, DestructionWakesTheCleanupThread) {
    const auto start = std::chrono::steady_clock::now();
    {
        SessionStore store;
        store.setCleanupInterval(3600);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace halvix::server
