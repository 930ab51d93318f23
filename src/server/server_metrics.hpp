#pragma once

#include "server/connection.hpp"
#include "server/http_response.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvix::server {

// What a server counts of the requests it answers, for its metrics
// endpoint. Every worker adds to it on every request, so nothing here
// takes a lock: counters are atomics, and the series of requests by route
// pattern and status sit in a fixed open-addressed table whose slots are
// claimed once and never freed.
class ServerMetrics {
public:
    // Series of requests by route and status at most; requests past them
    // count under route "(other)".
    static constexpr std::size_t kMaxRequestSeries = 4096;
    // The latency histogram's upper bounds, in seconds.
    static constexpr std::array<double, 11> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};
    // The label of requests no route answered (files, 404, 405, the
    // server's own endpoints).
    static constexpr std::string_view kUnmatchedRoute = "(unmatched)";

    // The gauges the server itself keeps, read as the text is made.
    struct Gauges {
        std::size_t queueDepth = 0;
        std::size_t openConnections = 0;
    };

    ServerMetrics() = default;
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // A worker starts answering a request, and is done with it.
    void started() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
    void finished() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
    // One answered request: its route pattern (or kUnmatchedRoute), its
    // status and how long it took from being read to being answered.
    void record(std::string_view route, std::int32_t status, Clock::duration latency);
    void sessionStoreFailed() { sessionStoreErrors_.fetch_add(1, std::memory_order_relaxed); }

    // Everything in the Prometheus text exposition format 0.0.4.
    [[nodiscard]] std::string render(const Gauges& gauges) const;

private:
    struct Series {
        // 0 while free; set once by the thread that claims the slot.
        std::atomic<std::uint64_t> key{0};
        // Set after route and status, which never change afterwards.
        std::atomic<bool> ready{false};
        std::string route;
        std::int32_t status = 0;
        std::atomic<std::uint64_t> count{0};
    };

    // The series of that route and status, claimed when new; null when the
    // table is full.
    [[nodiscard]] Series* seriesFor(std::string_view route, std::int32_t status);
    void renderRequests(std::string& text) const;
    void renderLatency(std::string& text) const;

    std::array<Series, kMaxRequestSeries> series_;
    std::atomic<std::uint64_t> otherRequests_{0};
    // Not cumulative; the last counts what is past every bound.
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> latency_{};
    std::atomic<std::uint64_t> latencyMicros_{0};
    std::atomic<std::int64_t> inFlight_{0};
    std::atomic<std::uint64_t> sessionStoreErrors_{0};
};

// The endpoint's response: the text with its content type, never cached.
[[nodiscard]] HttpResponse metricsResponse(std::string text);

} // namespace halvix::server
