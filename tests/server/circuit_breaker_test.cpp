#include "server/circuit_breaker.hpp"

#include <gtest/gtest.h>

namespace halvix::server {
namespace {

constexpr std::int64_t kPause = 1000;

class Breaker : public ::testing::Test {
protected:
    std::int64_t now_ = 5'000;
    CircuitBreaker breaker_{[this] { return now_; }, kPause};
};

// Calls pass together while the server answers; after a failure none passes
// for the pause, then one probes while the others are still refused, and
// its failure holds calls back for a whole pause again.
TEST_F(Breaker, RefusesCallsForAPauseThenLetsOneProbeAtATime) {
    std::optional<CircuitBreaker::Pass> first = breaker_.enter();
    std::optional<CircuitBreaker::Pass> second = breaker_.enter();
    ASSERT_TRUE(first && second);
    first->failed("Connection refused");
    EXPECT_FALSE(breaker_.enter());
    EXPECT_EQ(breaker_.outage(), "Connection refused");
    now_ += kPause - 1;
    EXPECT_FALSE(breaker_.enter());

    now_ += 1;
    std::optional<CircuitBreaker::Pass> probe = breaker_.enter();
    ASSERT_TRUE(probe);
    EXPECT_FALSE(breaker_.enter()); // one probe at a time
    now_ += 10 * kPause;
    EXPECT_FALSE(breaker_.enter());
    probe->failed("no answer within 2 s");
    EXPECT_EQ(breaker_.outage(), "no answer within 2 s");
    now_ += kPause - 1;
    EXPECT_FALSE(breaker_.enter());

    now_ += 1;
    std::optional<CircuitBreaker::Pass> last = breaker_.enter();
    ASSERT_TRUE(last);
    last->succeeded();
    std::optional<CircuitBreaker::Pass> again = breaker_.enter();
    std::optional<CircuitBreaker::Pass> alongside = breaker_.enter();
    EXPECT_TRUE(again && alongside);
}

// A probe whose call threw something unexpected never reported: the next
// call probes instead of the server staying held back for good.
TEST_F(Breaker, AnUntoldProbeLeavesTheNextCallToProbe) {
    breaker_.enter()->failed("Connection refused");
    now_ += kPause;
    { const std::optional<CircuitBreaker::Pass> untold = breaker_.enter(); }
    std::optional<CircuitBreaker::Pass> next = breaker_.enter();
    ASSERT_TRUE(next);
    EXPECT_FALSE(breaker_.enter());
    next->succeeded();
    EXPECT_TRUE(breaker_.enter());
}

// A call that began before the failure and then succeeded shows that the
// server answers: calls pass again without waiting out the pause.
TEST_F(Breaker, ACallThatSucceedsEndsTheHoldAtOnce) {
    std::optional<CircuitBreaker::Pass> before = breaker_.enter();
    breaker_.enter()->failed("Server closed the connection");
    EXPECT_FALSE(breaker_.enter());
    before->succeeded();
    EXPECT_TRUE(breaker_.enter() && breaker_.enter());
}

} // namespace
} // namespace halvix::server
