#pragma once

#include "base/logger.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace halvix::server {

// One console line per answered request, its warnings after it, and with
// performance metrics each line's timings and the statistics written at
// shutdown. Workers record concurrently.
class RequestLog {
public:
    explicit RequestLog(Logger& logger) : logger_(logger) {}
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // `metrics`: whether the line carries the response's timings, which
    // then count towards the statistics.
    void recordAnswer(const HttpRequest& request, const HttpResponse& response, bool metrics);
    // A queue-full page: not a request, so the statistics leave it out.
    void recordOverflow(const HttpResponse& page, bool metrics);
    // "avg: ... | max: ... | requests: n", when a request was counted.
    void writeStatistics();

private:
    // One JSON object: the request's fields, its error and report as two
    // of them; its warnings after it, one object each.
    void recordAnswerAsJson(const HttpRequest& request, const HttpResponse& response, bool metrics);
    void count(const HttpResponse& response);

    Logger& logger_;
    std::mutex mutex_;
    std::uint64_t requestCount_ = 0;
    std::uint64_t totalMicros_ = 0;
    std::uint64_t maxMicros_ = 0;
};

} // namespace halvix::server
