#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace halvix::server {

// Holds calls back from a server that has just failed to answer, so that
// the threads needing it fail at once instead of each waiting out a
// time-out in turn. After a failure, every call is refused for a pause;
// then one call at a time goes through to probe, and the first call that
// succeeds lets every call through again. Any thread.
class CircuitBreaker {
public:
    // Milliseconds on a fixed scale; only compared and added to, so tests
    // pass a clock they move by hand.
    using Clock = std::function<std::int64_t()>;

    CircuitBreaker(Clock clock, std::int64_t pauseMilliseconds);

    // A call let through, told once how it went. A probe that ends untold (its
    // call threw something unexpected) leaves the next call to probe.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        void succeeded();
        void failed(std::string reason);

    private:
        friend class CircuitBreaker;
        Pass(CircuitBreaker& breaker, bool probe) : breaker_(&breaker), probe_(probe) {}

        CircuitBreaker* breaker_; // null once told
        bool probe_;
    };

    // A pass for one call, or nothing while calls are held back (then
    // outage() says why).
    [[nodiscard]] std::optional<Pass> enter();
    // The reason of the last failure.
    [[nodiscard]] std::string outage() const;

private:
    void settle(bool probe, std::optional<std::string> failure);

    Clock clock_;
    std::int64_t pause_;
    mutable std::mutex mutex_;
    std::optional<std::int64_t> heldUntil_; // since the last failure; none while calls pass
    bool probing_ = false;
    std::string outage_;
};

} // namespace halvix::server
