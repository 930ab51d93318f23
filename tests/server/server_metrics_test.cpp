#include "server/server_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace halvix::server {
namespace {

using namespace std::chrono_literals;

bool shows(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

// Workers that meet the same new series at once count it once, each
// request in it.
TEST(ServerMetrics, WorkersAtOnceShareEachSeries) {
    ServerMetrics metrics;
    constexpr int kWorkers = 4;
    constexpr int kRequests = 1000;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&metrics] {
            for (int i = 0; i < kRequests; ++i) {
                metrics.record(i % 2 == 0 ? "/a" : "/b/:id", 200, 2ms);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const std::string text = metrics.render({});
    EXPECT_TRUE(shows(text, R"(halvix_requests_total{route="/a",status="200"} 2000)")) << text;
    EXPECT_TRUE(shows(text, R"(halvix_requests_total{route="/b/:id",status="200"} 2000)")) << text;
    EXPECT_TRUE(shows(text, R"(halvix_request_duration_seconds_bucket{le="0.005"} 4000)")) << text;
    EXPECT_TRUE(shows(text, "halvix_request_duration_seconds_sum 8.000000")) << text;
}

TEST(ServerMetrics, LatencyFallsInItsBucketAndLabelsAreQuoted) {
    ServerMetrics metrics;
    metrics.record("/say/\"hi\"", 404, 30ms);
    metrics.record(ServerMetrics::kUnmatchedRoute, 200, 20s);
    const std::string text = metrics.render({3, 7});
    EXPECT_TRUE(shows(text, R"(halvix_requests_total{route="/say/\"hi\"",status="404"} 1)"))
        << text;
    EXPECT_TRUE(shows(text, R"(halvix_request_duration_seconds_bucket{le="0.025"} 0)")) << text;
    EXPECT_TRUE(shows(text, R"(halvix_request_duration_seconds_bucket{le="0.05"} 1)")) << text;
    EXPECT_TRUE(shows(text, R"(halvix_request_duration_seconds_bucket{le="10"} 1)")) << text;
    EXPECT_TRUE(shows(text, R"(halvix_request_duration_seconds_bucket{le="+Inf"} 2)")) << text;
    EXPECT_TRUE(shows(text, "halvix_queue_depth 3")) << text;
    EXPECT_TRUE(shows(text, "halvix_open_connections 7")) << text;
}

// Past the table's size, requests still count, under one series.
TEST(ServerMetrics, SeriesPastTheLimitCountAsOther) {
    ServerMetrics metrics;
    for (std::size_t i = 0; i <= ServerMetrics::kMaxRequestSeries; ++i) {
        metrics.record("/r" + std::to_string(i), 200, 1ms);
    }
    const std::string text = metrics.render({});
    EXPECT_TRUE(shows(text, R"x(halvix_requests_total{route="(other)",status="(other)"} 1)x"));
}

} // namespace
} // namespace halvix::server
