#include "hosts/request_log.hpp"

#include "base/printable.hpp"

#include <algorithm>
#include <cstdio>

namespace halvix::server {
namespace {

// Milliseconds as "%f" writes them: 1500 microseconds is "1.500000".
std::string milliseconds(double micros) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", micros / 1000.0);
    return text;
}

std::string metricsSuffix(const HttpResponse& response) {
    return " [" + milliseconds(static_cast<double>(response.total_us)) + "ms total, " +
           milliseconds(static_cast<double>(response.route_us)) + "ms route, " +
           milliseconds(static_cast<double>(response.template_us)) + "ms templates, " +
           milliseconds(static_cast<double>(response.db_us)) + "ms db]";
}

} // namespace

void RequestLog::recordAnswer(const HttpRequest& request, const HttpResponse& response,
                              bool metrics) {
    const std::string suffix = metrics ? metricsSuffix(response) : std::string();
    if (metrics) count(response);
    const std::string target = printable(request.method) + " " + printable(request.path);
    const std::string status = std::to_string(response.status_code);
    // A 503 that carries another reason (a session store that is down) is
    // a failure, logged with it.
    if (response.status_code == 503 && response.error.empty()) {
        logger_.warn("queue overflow" + suffix);
    } else if (response.status_code == 404) {
        logger_.error("Route not found: " + target + suffix);
    } else if (response.status_code < 500) {
        logger_.route(target + " -> " + status + suffix);
    } else {
        std::string line = "Request failed: " + target + " -> " + status + suffix;
        if (!response.error.empty()) line += "\n" + response.error;
        logger_.error(line);
    }
    for (const std::string& warning : response.warnings) logger_.warn(printable(warning));
}

void RequestLog::recordOverflow(const HttpResponse& page, bool metrics) {
    logger_.warn("queue overflow" + (metrics ? metricsSuffix(page) : std::string()));
}

void RequestLog::count(const HttpResponse& response) {
    const std::lock_guard lock(mutex_);
    ++requestCount_;
    totalMicros_ += response.total_us;
    maxMicros_ = std::max(maxMicros_, response.total_us);
}

void RequestLog::writeStatistics() {
    const std::lock_guard lock(mutex_);
    if (requestCount_ == 0) return;
    const double average = static_cast<double>(totalMicros_) / static_cast<double>(requestCount_);
    logger_.perf("avg: " + milliseconds(average) +
                 "ms | max: " + milliseconds(static_cast<double>(maxMicros_)) +
                 "ms | requests: " + std::to_string(requestCount_));
}

} // namespace halvix::server
