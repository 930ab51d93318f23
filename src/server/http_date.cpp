#include "server/http_date.hpp"

#include <ctime>

namespace halvix::server {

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
