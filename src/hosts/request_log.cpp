#include "hosts/request_log.hpp"

#include "base/json_text.hpp"
#include "base/printable.hpp"
#include "lang/declarations.hpp"
#include "server/request_origin.hpp"

#include <algorithm>
#include <chrono>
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

// Another member's name: ,"name":
void appendName(std::string& members, std::string_view name) {
    members += ",\"";
    members += name;
    members += "\":";
}

void appendMember(std::string& members, std::string_view name, std::string_view text) {
    appendName(members, name);
    appendJsonString(members, text);
}

void appendMilliseconds(std::string& members, std::string_view name, std::uint64_t micros) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1000.0);
    appendName(members, name);
    members += text;
}

// From the moment the request was read whole to its answer's report; a
// request the server did not read (a test's) has the application's time.
std::uint64_t durationMicros(const HttpRequest& request, const HttpResponse& response) {
    if (request.received == std::chrono::steady_clock::time_point{}) return response.total_us;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - request.received)
                                          .count());
}

LogLevel levelOfStatus(std::int32_t status) {
    if (status >= 500) return LogLevel::Error;
    return status >= 400 ? LogLevel::Warn : LogLevel::Info;
}

// {"client", "method", "path", "route", "status", "duration_ms",
// "request_id"}, then "error" and "report" for a failure and the
// application's timings with performance metrics.
std::string answerMembers(const HttpRequest& request, const HttpResponse& response, bool metrics) {
    std::string members = "\"client\":";
    appendJsonString(members, clientText(request));
    appendMember(members, "method", request.method);
    appendMember(members, "path", request.path);
    if (response.route) {
        appendMember(members, "route", response.route->path);
    } else {
        appendName(members, "route");
        members += "null";
    }
    appendName(members, "status");
    members += std::to_string(response.status_code);
    appendMilliseconds(members, "duration_ms", durationMicros(request, response));
    appendMember(members, "request_id", request.requestId);
    if (!response.error.empty()) {
        appendMember(members, "error", response.errorMessage);
        appendMember(members, "report", response.error);
    }
    if (metrics) {
        appendMilliseconds(members, "route_ms", response.route_us);
        appendMilliseconds(members, "template_ms", response.template_us);
        appendMilliseconds(members, "db_ms", response.db_us);
    }
    return members;
}

} // namespace

void RequestLog::recordAnswer(const HttpRequest& request, const HttpResponse& response,
                              bool metrics) {
    if (logger_.format() == LogFormat::Json) {
        recordAnswerAsJson(request, response, metrics);
        return;
    }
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

void RequestLog::recordAnswerAsJson(const HttpRequest& request, const HttpResponse& response,
                                    bool metrics) {
    if (metrics) count(response);
    logger_.logMembers(levelOfStatus(response.status_code),
                       answerMembers(request, response, metrics));
    for (const std::string& warning : response.warnings) {
        std::string members = "\"message\":";
        appendJsonString(members, warning);
        appendMember(members, "request_id", request.requestId);
        logger_.logMembers(LogLevel::Warn, members);
    }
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
