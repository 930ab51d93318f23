#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace halvix {

enum class LogLevel { System, Info, Warn, Perf, Route, Build, Watch, Error, Ok };

// The terminal colour of a level's tag (test results use Ok's and
// Error's), and the code that ends a colour.
[[nodiscard]] std::string_view logColour(LogLevel level);
inline constexpr std::string_view kColourReset = "\033[0m";

// Text: "[TAG] message" lines for people. Json: one object a line for
// machines, {"time": ..., "level": "info" | "warn" | "error", ...}.
enum class LogFormat : std::uint8_t { Text, Json };

// One tagged line per entry on the program's console: "[TAG] message",
// coloured by tag when standard output is a terminal. Entries are written
// whole and in the order they were logged, by one thread at a time: a
// thread that logs while another writes leaves its entry to that writer,
// which takes every entry that came meanwhile in one write. Worker threads
// that log every request so never queue up behind a write.
class Logger {
public:
    explicit Logger(std::ostream& out);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(LogLevel level, std::string_view message);
    // In the JSON format: one entry of the level with these members after
    // "time" and "level" (`members` is JSON: "\"a\":1,\"b\":\"c\"").
    void logMembers(LogLevel level, std::string_view members);

    // Set before the server starts logging requests; entries logged
    // concurrently take either format, whole.
    void setFormat(LogFormat format) { format_.store(format, std::memory_order_relaxed); }
    [[nodiscard]] LogFormat format() const { return format_.load(std::memory_order_relaxed); }

    void system(std::string_view message) { log(LogLevel::System, message); }
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warn(std::string_view message) { log(LogLevel::Warn, message); }
    void perf(std::string_view message) { log(LogLevel::Perf, message); }
    void route(std::string_view message) { log(LogLevel::Route, message); }
    void build(std::string_view message) { log(LogLevel::Build, message); }
    void watch(std::string_view message) { log(LogLevel::Watch, message); }
    void error(std::string_view message) { log(LogLevel::Error, message); }
    void ok(std::string_view message) { log(LogLevel::Ok, message); }

    // Returns once every entry logged so far is written: before the
    // process ends without unwinding.
    void flush();

private:
    std::ostream& out_;
    // Asked once: a server logs every request, and standard output does not
    // stop being a terminal while the program runs.
    const bool coloured_;
    std::atomic<LogFormat> format_{LogFormat::Text};
    // A stream that does not keep up (a full pipe) holds loggers back once
    // this much waits, as a write under a lock would.
    static constexpr std::size_t kMaxPendingBytes = 1 << 20;

    void append(const std::string& entry);
    // Must be called with mutex_ held, by the one writer.
    void writePending(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable progressed_;
    std::string pending_; // logged, not yet taken by the writer
    bool writing_ = false;
};

} // namespace halvix
