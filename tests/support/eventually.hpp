#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halvix::test {

// Waits for `condition` to come true, looking every `every`, at most
// `limit`; whether it came true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace halvix::test
