#include "server/server_metrics.hpp"

#include <cstdio>
#include <thread>

namespace halvix::server {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::uint64_t seriesKey(std::string_view route, std::int32_t status) {
    // FNV-1a over the route, the status mixed in; 0 marks a free slot.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : route) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash ^= static_cast<std::uint64_t>(status) * 0x9E3779B97F4A7C15ULL;
    return hash == 0 ? 1 : hash;
}

// A label value as the format quotes it: backslash, quote and line feed
// escaped.
std::string labelValue(std::string_view text) {
    std::string quoted;
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return quoted;
}

void addHeader(std::string& text, std::string_view name, std::string_view type,
               std::string_view help) {
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void addSample(std::string& text, std::string_view name, std::string_view labels,
               const std::string& value) {
    text.append(name);
    if (!labels.empty()) text.append("{").append(labels).append("}");
    text.append(" ").append(value).append("\n");
}

std::string numberText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

void addGauge(std::string& text, std::string_view name, std::string_view help,
              std::int64_t value) {
    addHeader(text, name, "gauge", help);
    addSample(text, name, "", std::to_string(value));
}

std::string requestLabels(std::string_view route, std::string_view status) {
    return "route=\"" + labelValue(route) + "\",status=\"" + std::string(status) + "\"";
}

} // namespace

ServerMetrics::Series* ServerMetrics::seriesFor(std::string_view route, std::int32_t status) {
    const std::uint64_t key = seriesKey(route, status);
    for (std::size_t probe = 0; probe < kMaxRequestSeries; ++probe) {
        Series& series = series_[(key + probe) % kMaxRequestSeries];
        std::uint64_t seen = series.key.load(std::memory_order_acquire);
        if (seen == 0 && series.key.compare_exchange_strong(seen, key)) {
            series.route = route;
            series.status = status;
            series.ready.store(true, std::memory_order_release);
            return &series;
        }
        if (seen != key) continue;
        // Claimed by another worker, which is copying the route in.
        while (!series.ready.load(std::memory_order_acquire)) std::this_thread::yield();
        if (series.status == status && series.route == route) return &series;
    }
    return nullptr;
}

void ServerMetrics::record(std::string_view route, std::int32_t status, Clock::duration latency) {
    if (Series* series = seriesFor(route, status)) {
        series->count.fetch_add(1, kRelaxed);
    } else {
        otherRequests_.fetch_add(1, kRelaxed);
    }
    const double seconds = std::chrono::duration<double>(latency).count();
    std::size_t bucket = 0;
    while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
    latency_[bucket].fetch_add(1, kRelaxed);
    latencyMicros_.fetch_add(static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::microseconds>(latency).count()),
                             kRelaxed);
}

std::string ServerMetrics::render(const Gauges& gauges) const {
    std::string text;
    renderRequests(text);
    renderLatency(text);
    addGauge(text, "halvix_requests_in_flight", "Requests a worker is answering now.",
             inFlight_.load(kRelaxed));
    addGauge(text, "halvix_queue_depth", "Complete requests waiting for a worker.",
             static_cast<std::int64_t>(gauges.queueDepth));
    addGauge(text, "halvix_open_connections", "Open client connections.",
             static_cast<std::int64_t>(gauges.openConnections));
    addHeader(text, "halvix_session_store_errors_total", "counter",
              "Requests answered 503 because the session store could not be reached.");
    addSample(text, "halvix_session_store_errors_total", "",
              std::to_string(sessionStoreErrors_.load(kRelaxed)));
    return text;
}

void ServerMetrics::renderRequests(std::string& text) const {
    constexpr std::string_view kName = "halvix_requests_total";
    addHeader(text, kName, "counter", "Requests answered, by route pattern and status.");
    for (const Series& series : series_) {
        if (!series.ready.load(std::memory_order_acquire)) continue;
        addSample(text, kName, requestLabels(series.route, std::to_string(series.status)),
                  std::to_string(series.count.load(kRelaxed)));
    }
    if (const std::uint64_t other = otherRequests_.load(kRelaxed); other > 0) {
        addSample(text, kName, requestLabels("(other)", "(other)"), std::to_string(other));
    }
}

void ServerMetrics::renderLatency(std::string& text) const {
    constexpr std::string_view kName = "halvix_request_duration_seconds";
    addHeader(text, kName, "histogram",
              "Time from a request read to its response made, queue wait included.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        cumulative += latency_[i].load(kRelaxed);
        addSample(text, "halvix_request_duration_seconds_bucket",
                  "le=\"" + numberText(kLatencyBuckets[i]) + "\"", std::to_string(cumulative));
    }
    // The count is the buckets' total, so the histogram agrees with itself
    // while requests come in.
    cumulative += latency_.back().load(kRelaxed);
    addSample(text, "halvix_request_duration_seconds_bucket", "le=\"+Inf\"",
              std::to_string(cumulative));
    addSample(text, "halvix_request_duration_seconds_sum", "",
              std::to_string(static_cast<double>(latencyMicros_.load(kRelaxed)) / 1e6));
    addSample(text, "halvix_request_duration_seconds_count", "", std::to_string(cumulative));
}

HttpResponse metricsResponse(std::string text) {
    HttpResponse response;
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = std::move(text);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

} // namespace halvix::server
