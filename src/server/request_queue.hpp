#pragma once

#include "server/connection.hpp"
#include "server/http_request.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvix::server {

// A complete request and the connection to answer it on.
struct Job {
    std::unique_ptr<Connection> connection;
    HttpRequest request;
    Clock::time_point since; // when it was read
};

// Complete requests waiting for a worker: at most `limit` in the queue
// proper, first in first out. A request that finds the queue full waits
// for a place, in order, at most `waitLimit`; the event loop answers those
// that waited longer with the 503 page. One producer (the event loop),
// many consumers (the workers).
class RequestQueue {
public:
    RequestQueue(std::size_t limit, Clock::duration waitLimit)
        : limit_(limit), waitLimit_(waitLimit) {}

    void push(Job job);
    // The next job for a worker, waiting for one; nothing once the queue is
    // closed and empty.
    [[nodiscard]] std::optional<Job> pop();
    // A worker is done with the job it popped.
    void finished();
    // Jobs that waited for a place longer than the wait limit.
    [[nodiscard]] std::vector<Job> takeOverdue(Clock::time_point now);
    // When the oldest job waiting for a place becomes overdue.
    [[nodiscard]] std::optional<Clock::time_point> nextOverdue() const;
    // Nothing queued, waiting or running.
    [[nodiscard]] bool idle() const;
    // Requests queued or waiting for a place, not yet taken by a worker.
    [[nodiscard]] std::size_t pending() const;
    // Every job not yet taken by a worker.
    [[nodiscard]] std::vector<Job> takeAll();
    // Workers end once the queue is empty.
    void close();

private:
    const std::size_t limit_;
    const Clock::duration waitLimit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> queued_;
    std::deque<Job> waiting_; // for a place in queued_
    // Counted down without the lock, so that a worker finishing does not
    // wait behind the event loop and the others for it.
    std::atomic<std::size_t> running_ = 0;
    bool closed_ = false;
};

} // namespace halvix::server
