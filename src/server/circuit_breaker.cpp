/*
 * Keeps a held-until time, set by a failure and cleared by a success, that decides whether enter()
 * gives out a pass. The pass reports back through settle(), and one mutex guards this state.
 */
#include "server/circuit_breaker.hpp"

#include <utility>

namespace halvix::server {

CircuitBreaker::CircuitBreaker(Clock clock, std::int64_t pauseMilliseconds)
    : clock_(std::move(clock)), pause_(pauseMilliseconds) {}

std::optional<CircuitBreaker::Pass> CircuitBreaker::enter() {
    const std::lock_guard lock(mutex_);
    if (!heldUntil_) return Pass(*this, false);
    // After a failure at 1000 with a pause of 500, calls are refused up to 1499; at 1500 one probe
    // passes.
    if (probing_ || clock_() < *heldUntil_) return std::nullopt;
    probing_ = true;
    return Pass(*this, true);
}

std::string CircuitBreaker::outage() const {
    const std::lock_guard lock(mutex_);
    return outage_;
}

// Any call that succeeds shows the server answers again, a probe or one
// that began before the failure.
void CircuitBreaker::settle(bool probe, std::optional<std::string> failure) {
    const std::lock_guard lock(mutex_);
    if (probe) probing_ = false;
    if (!failure) {
        heldUntil_.reset();
        return;
    }
    heldUntil_ = clock_() + pause_;
    outage_ = std::move(*failure);
}

CircuitBreaker::Pass::Pass(Pass&& other) noexcept
    : breaker_(std::exchange(other.breaker_, nullptr)), probe_(other.probe_) {}

CircuitBreaker::Pass::~Pass() {
    // An untold probe frees its place but leaves heldUntil_ as it was. A told or moved-from pass
    // has no breaker left to touch.
    if (breaker_ == nullptr || !probe_) return;
    const std::lock_guard lock(breaker_->mutex_);
    breaker_->probing_ = false;
}

void CircuitBreaker::Pass::succeeded() {
    // Clearing breaker_ keeps the destructor from later freeing a place that another probe has
    // taken.
    std::exchange(breaker_, nullptr)->settle(probe_, std::nullopt);
}

void CircuitBreaker::Pass::failed(std::string reason) {
    std::exchange(breaker_, nullptr)->settle(probe_, std::move(reason));
}

} // namespace halvix::server
