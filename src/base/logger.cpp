#include "base/logger.hpp"

#include "base/json_text.hpp"
#include "platform/terminal.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace halvix {
namespace {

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

// The level a machine filters on; the tags beyond these are kinds of info.
std::string_view jsonLevel(LogLevel level) {
    switch (level) {
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    default: return "info";
    }
}

// RFC 3339, in UTC, to the millisecond: "2027-01-02T17:49:11.123Z".
void appendTimestamp(std::string& out) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    out += text;
}

} // namespace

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

Logger::Logger(std::ostream& out) : out_(out), coloured_(platform::stdoutIsTerminal()) {}

// The entry is composed before the lock is taken, which is then held only
// to hand it over.
void Logger::log(LogLevel level, std::string_view message) {
    if (format() == LogFormat::Json) {
        std::string members = "\"message\":";
        appendJsonString(members, message);
        logMembers(level, members);
        return;
    }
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
    append(entry);
}

void Logger::logMembers(LogLevel level, std::string_view members) {
    std::string entry;
    entry.reserve(members.size() + 64);
    entry += "{\"time\":\"";
    appendTimestamp(entry);
    entry += "\",\"level\":\"";
    entry += jsonLevel(level);
    entry += "\",";
    entry += members;
    entry += "}\n";
    append(entry);
}

void Logger::append(const std::string& entry) {
    std::unique_lock lock(mutex_);
    progressed_.wait(lock, [this] { return pending_.size() < kMaxPendingBytes; });
    pending_ += entry;
    if (!writing_) writePending(lock);
}

void Logger::writePending(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    std::string batch;
    while (!pending_.empty()) {
        batch.swap(pending_);
        progressed_.notify_all();
        lock.unlock();
        out_.write(batch.data(), static_cast<std::streamsize>(batch.size()));
        out_.flush();
        batch.clear();
        lock.lock();
    }
    writing_ = false;
    progressed_.notify_all();
}

void Logger::flush() {
    std::unique_lock lock(mutex_);
    progressed_.wait(lock, [this] { return !writing_ && pending_.empty(); });
}

} // namespace halvix
