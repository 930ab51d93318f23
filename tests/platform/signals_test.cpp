#include "cli/entry.hpp"
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace halvix {
namespace {

volatile std::sig_atomic_t previousHandlerCalls = 0;

void countingHandler(int) { previousHandlerCalls = previousHandlerCalls + 1; }

TEST(StopSignalScope, InterruptSetsTheFlagAndThePreviousHandlerReturns) {
    const platform::ScopedSignalHandler outer(SIGINT, countingHandler);
    previousHandlerCalls = 0;
    std::atomic<bool> stopFlag{false};
    {
        const StopSignalScope scope(stopFlag);
        EXPECT_EQ(activeStopFlag.load(), &stopFlag);
        std::raise(SIGINT);
        EXPECT_TRUE(stopFlag.load());
        EXPECT_EQ(previousHandlerCalls, 0);
    }
    EXPECT_EQ(activeStopFlag.load(), nullptr);
    std::raise(SIGINT);
    EXPECT_EQ(previousHandlerCalls, 1);
}

TEST(ReloadSignalScope, HangUpSetsTheFlagInsteadOfEndingTheProcess) {
    const platform::ScopedSignalHandler outer(SIGHUP, countingHandler);
    previousHandlerCalls = 0;
    std::atomic<bool> reloadFlag{false};
    {
        const ReloadSignalScope scope(reloadFlag);
        EXPECT_EQ(activeReloadFlag.load(), &reloadFlag);
        std::raise(SIGHUP);
        EXPECT_TRUE(reloadFlag.load());
        EXPECT_EQ(previousHandlerCalls, 0);
    }
    EXPECT_EQ(activeReloadFlag.load(), nullptr);
    std::raise(SIGHUP);
    EXPECT_EQ(previousHandlerCalls, 1);
}

} // namespace
} // namespace halvix
