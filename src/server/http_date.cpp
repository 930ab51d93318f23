/*
 * Writes and reads HTTP dates in UTC, and keeps the text of the current second for each thread, so
 * no lock is needed.
 */
#include "server/http_date.hpp"

#include <ctime>

namespace halvix::server {

std::string httpDate(std::int64_t unixSeconds) {
    const auto time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[40];
    const std::size_t length =
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string copy(text);
    std::tm parts{};
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // Text left over after "GMT" is refused as well.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return static_cast<std::int64_t>(timegm(&parts));
}

std::string_view HttpDateCache::at(std::int64_t unixSeconds) {
    // second_ starts at the lowest value, so the first call formats.
    if (unixSeconds != second_) {
        text_ = httpDate(unixSeconds);
        second_ = unixSeconds;
    }
    return text_;
}

std::string_view currentHttpDate() {
    thread_local HttpDateCache cache;
    return cache.at(static_cast<std::int64_t>(std::time(nullptr)));
}

} // namespace halvix::server
