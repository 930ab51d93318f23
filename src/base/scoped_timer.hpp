#pragma once

#include <chrono>
#include <cstdint>

namespace halvix {

// Adds the steady-clock time from construction to destruction, in whole
// microseconds, to `counter`; also when an exception leaves the scope.
class ScopedMicrosecondTimer {
public:
    explicit ScopedMicrosecondTimer(std::uint64_t& counter)
        : counter_(counter), start_(std::chrono::steady_clock::now()) {}
    ~ScopedMicrosecondTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        counter_ += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
    ScopedMicrosecondTimer(const ScopedMicrosecondTimer&) = delete;
    ScopedMicrosecondTimer& operator=(const ScopedMicrosecondTimer&) = delete;

private:
    std::uint64_t& counter_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace halvix
