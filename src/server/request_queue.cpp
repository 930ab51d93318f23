#include "server/request_queue.hpp"

namespace halvix::server {

// Only a job that finds the queue empty wakes a worker, and a worker that
// leaves jobs behind wakes the next: the event loop, which serves every
// connection, then pays one wake-up per burst of requests, not one each.
void RequestQueue::push(Job job) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(mutex_);
        if (queued_.size() >= limit_) {
            waiting_.push_back(std::move(job));
            return;
        }
        wasEmpty = queued_.empty();
        queued_.push_back(std::move(job));
    }
    if (wasEmpty) ready_.notify_one();
}

std::optional<Job> RequestQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queued_.empty(); });
    if (queued_.empty()) return std::nullopt;
    Job job = std::move(queued_.front());
    queued_.pop_front();
    if (!waiting_.empty()) {
        queued_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    ++running_;
    const bool more = !queued_.empty();
    lock.unlock();
    if (more) ready_.notify_one();
    return job;
}

void RequestQueue::finished() { --running_; }

std::vector<Job> RequestQueue::takeOverdue(Clock::time_point now) {
    std::vector<Job> overdue;
    const std::lock_guard lock(mutex_);
    // Stops at the first job not yet due, so it relies on `since` rising in push order. A job
    // exactly at the limit counts, matching nextOverdue().
    while (!waiting_.empty() && waiting_.front().since + waitLimit_ <= now) {
        overdue.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return overdue;
}

std::optional<Clock::time_point> RequestQueue::nextOverdue() const {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().since + waitLimit_;
}

bool RequestQueue::idle() const {
    const std::lock_guard lock(mutex_);
    return queued_.empty() && waiting_.empty() && running_ == 0;
}

std::size_t RequestQueue::pending() const {
    const std::lock_guard lock(mutex_);
    return queued_.size() + waiting_.size();
}

std::vector<Job> RequestQueue::takeAll() {
    std::vector<Job> all;
    const std::lock_guard lock(mutex_);
    for (std::deque<Job>* jobs : {&queued_, &waiting_}) {
        for (Job& job : *jobs) all.push_back(std::move(job));
        jobs->clear();
    }
    return all;
}

void RequestQueue::close() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so a worker about to sleep can't miss the wake-up.
        closed_ = true;
    }
    ready_.notify_all();
}

} // namespace halvix::server
