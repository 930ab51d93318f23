#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace halvix::test {

// Threads that each run `step` (given the thread's number) over and over
// until stopped, `step` returns false, or `maxSteps` are done; stopped and
// joined when the object goes away.
class Repeating {
public:
    Repeating(int threads, std::function<bool(int thread)> step, int maxSteps)
        : step_(std::move(step)) {
        for (int thread = 0; thread < threads; ++thread) {
            threads_.emplace_back([this, thread, maxSteps] {
                for (int n = 0; n < maxSteps && !stop_ && step_(thread); ++n) {}
            });
        }
    }
    ~Repeating() { stop(); }
    Repeating(const Repeating&) = delete;
    Repeating& operator=(const Repeating&) = delete;

    // Returns once every thread has finished its step.
    void stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::function<bool(int)> step_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace halvix::test
