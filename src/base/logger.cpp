#include "base/logger.hpp"

#include "platform/terminal.hpp"

#include <string>

namespace halvix {
namespace {

constexpr std::string_view kColourReset = "\033[0m";

std::string_view logTag(LogLevel level) {
    switch (level) {
    case LogLevel::System: return "Halvix";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Perf: return "PERF";
    case LogLevel::Route: return "ROUTE";
    case LogLevel::Build: return "BUILD";
    case LogLevel::Watch: return "WATCH";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Ok: return "OK";
    }
    return "LOG";
}

std::string_view logColour(LogLevel level) {
    switch (level) {
    case LogLevel::System: return "\033[36m";
    case LogLevel::Info: return "\033[37m";
    case LogLevel::Warn: return "\033[33m";
    case LogLevel::Perf: return "\033[35m";
    case LogLevel::Route: return "\033[36m";
    case LogLevel::Build: return "\033[35m";
    case LogLevel::Watch: return "\033[33m";
    case LogLevel::Error: return "\033[31m";
    case LogLevel::Ok: return "\033[32m";
    }
    return kColourReset;
}

} // namespace

Logger::Logger(std::ostream& out) : out_(out), coloured_(platform::stdoutIsTerminal()) {}

// The entry is composed before the lock is taken, so that worker threads
// logging every request wait for one another only while it is written.
void Logger::log(LogLevel level, std::string_view message) {
    const std::string_view tag = logTag(level);
    std::string entry;
    entry.reserve(message.size() + tag.size() + 16);
    if (coloured_) entry += logColour(level);
    entry += '[';
    entry += tag;
    entry += "] ";
    entry += message;
    if (coloured_) entry += kColourReset;
    entry += '\n';

    const std::lock_guard lock(mutex_);
    out_.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    out_.flush();
}

} // namespace halvix
