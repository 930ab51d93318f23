#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace halvix {

enum class LogLevel { System, Info, Warn, Perf, Route, Build, Watch, Error, Ok };

// One tagged line per entry on the program's console: "[TAG] message",
// coloured by tag when standard output is a terminal. Whole entries are
// written under one mutex so lines from worker threads never interleave.
class Logger {
public:
    explicit Logger(std::ostream& out);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(LogLevel level, std::string_view message);

    void system(std::string_view message) { log(LogLevel::System, message); }
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warn(std::string_view message) { log(LogLevel::Warn, message); }
    void perf(std::string_view message) { log(LogLevel::Perf, message); }
    void route(std::string_view message) { log(LogLevel::Route, message); }
    void build(std::string_view message) { log(LogLevel::Build, message); }
    void watch(std::string_view message) { log(LogLevel::Watch, message); }
    void error(std::string_view message) { log(LogLevel::Error, message); }
    void ok(std::string_view message) { log(LogLevel::Ok, message); }

private:
    std::ostream& out_;
    // Asked once: a server logs every request, and standard output does not
    // stop being a terminal while the program runs.
    const bool coloured_;
    std::mutex mutex_;
};

} // namespace halvix
