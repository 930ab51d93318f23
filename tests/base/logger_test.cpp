#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvix {
namespace {

// Points the process's standard output at `fd` for its lifetime, so the
// logger sees a terminal, or not, while writing to a string stream.
class ScopedStdout {
public:
    explicit ScopedStdout(int fd) {
        std::fflush(stdout);
        std::cout.flush();
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~ScopedStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    ScopedStdout(const ScopedStdout&) = delete;
    ScopedStdout& operator=(const ScopedStdout&) = delete;

private:
    int saved_ = -1;
};

class PseudoTerminal {
public:
    PseudoTerminal() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    ~PseudoTerminal() {
        ::close(slave_);
        ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    [[nodiscard]] int slave() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

std::string logged(LogLevel level, std::string_view message) {
    std::ostringstream out;
    Logger logger(out);
    logger.log(level, message);
    return out.str();
}

// Every test runs with standard output redirected away from any terminal,
// whatever the test runner's own output is.
class LoggerTest : public testing::Test {
protected:
    LoggerTest() : devNull_(::open("/dev/null", O_WRONLY)), redirected_(devNull_) {}
    ~LoggerTest() override { ::close(devNull_); }

private:
    int devNull_;
    ScopedStdout redirected_;
};

TEST_F(LoggerTest, RedirectedOutputHasNoEscapeSequences) {
    EXPECT_EQ(logged(LogLevel::Info, "Loaded views: 3"), "[INFO] Loaded views: 3\n");
}

TEST_F(LoggerTest, EachLevelHasItsTag) {
    std::ostringstream out;
    Logger logger(out);
    logger.system("a");
    logger.info("b");
    logger.warn("c");
    logger.perf("d");
    logger.route("e");
    logger.build("f");
    logger.watch("g");
    logger.error("h");
    logger.ok("i");
    logger.log(static_cast<LogLevel>(42), "j");
    EXPECT_EQ(out.str(), "[Halvix] a\n[INFO] b\n[WARN] c\n[PERF] d\n[ROUTE] e\n[BUILD] f\n"
                         "[WATCH] g\n[ERROR] h\n[OK] i\n[LOG] j\n");
}

TEST_F(LoggerTest, MultiLineMessageIsWrittenAsItIs) {
    EXPECT_EQ(logged(LogLevel::Error, "one\ntwo"), "[ERROR] one\ntwo\n");
}

TEST_F(LoggerTest, ColoursTheWholeEntryOnATerminal) {
    struct Case {
        LogLevel level;
        std::string_view expected;
    };
    const Case cases[] = {
        {LogLevel::Error, "\033[31m[ERROR] boom\033[0m\n"},
        {LogLevel::System, "\033[36m[Halvix] boom\033[0m\n"},
        {LogLevel::Info, "\033[37m[INFO] boom\033[0m\n"},
        {LogLevel::Warn, "\033[33m[WARN] boom\033[0m\n"},
        {LogLevel::Perf, "\033[35m[PERF] boom\033[0m\n"},
        {LogLevel::Route, "\033[36m[ROUTE] boom\033[0m\n"},
        {LogLevel::Build, "\033[35m[BUILD] boom\033[0m\n"},
        {LogLevel::Watch, "\033[33m[WATCH] boom\033[0m\n"},
        {LogLevel::Ok, "\033[32m[OK] boom\033[0m\n"},
        {static_cast<LogLevel>(9), "\033[0m[LOG] boom\033[0m\n"},
    };
    std::vector<std::string> seen;
    {
        const PseudoTerminal terminal;
        const ScopedStdout onTerminal(terminal.slave());
        for (const Case& c : cases) seen.push_back(logged(c.level, "boom"));
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].expected);
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
    constexpr int kLines = 2000;
    const std::string first(200, 'a');
    const std::string second(200, 'b');
    std::ostringstream out;
    Logger logger(out);
    {
        std::jthread a([&] {
            for (int i = 0; i < kLines; ++i) logger.info(first);
        });
        std::jthread b([&] {
            for (int i = 0; i < kLines; ++i) logger.watch(second);
        });
    }
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(line == "[INFO] " + first || line == "[WATCH] " + second) << line;
    }
    EXPECT_EQ(count, 2 * kLines);
}

// An entry logged while another thread writes is written by that writer,
// after everything logged before it.
TEST_F(LoggerTest, EachThreadsEntriesKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 1000;
    std::ostringstream out;
    Logger logger(out);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i) {
                    logger.info(std::to_string(t) + " " + std::to_string(i));
                }
            });
        }
    }
    logger.flush();
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out.str());
    std::string tag;
    int thread = 0;
    int line = 0;
    while (lines >> tag >> thread >> line) {
        ASSERT_EQ(tag, "[INFO]");
        ASSERT_EQ(line, next[static_cast<std::size_t>(thread)]++) << "thread " << thread;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

} // namespace
} // namespace halvix
