#pragma once

#include "base/http.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

// The date of the responses of one second, formatted when the second
// changes rather than for each response (nginx caches its time the same
// way). One per thread; the caller reads the clock.
class HttpDateCache {
public:
    // Valid until the next call.
    [[nodiscard]] std::string_view at(std::int64_t unixSeconds);

private:
    std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
    std::string text_;
};

// The Date of a response made now (RFC 9110 section 6.6.1), from this
// thread's cache. Valid until the thread's next call.
[[nodiscard]] std::string_view currentHttpDate();

} // namespace halvix::server
