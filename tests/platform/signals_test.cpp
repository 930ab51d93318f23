#include "cli/entry.hpp"
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace halvix {
namespace {

volatile std::sig_atomic_t previousHandlerCalls = 0;

void countingHandler(int) { previousHandlerCalls = previousHandlerCalls + 1; }

// While a `Scope` lives, `signal` sets its flag, which `slot` points at, and
// the previous handler is not called; afterwards that handler is back.
template <typename Scope>
void expectSignalSetsTheFlag(int signal, const std::atomic<std::atomic<bool>*>& slot) {
    const platform::ScopedSignalHandler outer(signal, countingHandler);
    previousHandlerCalls = 0;
    std::atomic<bool> flag{false};
    {
        const Scope scope(flag);
        EXPECT_EQ(slot.load(), &flag);
        std::raise(signal);
        EXPECT_TRUE(flag.load());
        EXPECT_EQ(previousHandlerCalls, 0);
    }
    EXPECT_EQ(slot.load(), nullptr);
    std::raise(signal);
    EXPECT_EQ(previousHandlerCalls, 1);
}

TEST(StopSignalScope, InterruptSetsTheFlagAndThePreviousHandlerReturns) {
    expectSignalSetsTheFlag<StopSignalScope>(SIGINT, activeStopFlag);
}

TEST(ReloadSignalScope, HangUpSetsTheFlagInsteadOfEndingTheProcess) {
    expectSignalSetsTheFlag<ReloadSignalScope>(SIGHUP, activeReloadFlag);
}

} // namespace
} // namespace halvix
