#include "hosts/server_host.hpp"

#include "lang/declarations.hpp"
#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "server/error_pages.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>

namespace halvix::server {
namespace {

// A host with an application that is configured but never loaded or served:
// enough for the request log.
class LoggingHost final : public ServerHost {
public:
    LoggingHost(Logger& logger, std::atomic<bool>& stop, const std::string& config)
        : ServerHost(logger, stop, std::cin, std::cout) {
        application_ = std::make_unique<WebApplication>("app", "views", "public", in_, out_,
                                                        DebugDumps{}, parseJson(config));
    }
    void finish() { shutDown(); }
    void answered(const HttpRequest& request, const HttpResponse& response) {
        onRequestCompleted(*application_, request, response);
    }
    void overflowed(const HttpResponse& page) { onQueueOverflow(*application_, page); }

private:
    std::istringstream in_;
    std::ostringstream out_;
};

HttpRequest request(const std::string& method, const std::string& path) {
    HttpRequest made;
    made.method = method;
    made.path = path;
    return made;
}

HttpResponse response(int status, std::uint64_t totalMicros = 0, std::string error = "") {
    HttpResponse made;
    made.status_code = status;
    made.total_us = totalMicros;
    made.error = std::move(error);
    return made;
}

// What a host with this configuration logs of the requests `serve` hands
// it, and of its shutdown.
template <typename Serve>
std::string logOf(const std::string& config, Serve serve) {
    std::ostringstream out;
    Logger logger(out);
    std::atomic<bool> stop{false};
    LoggingHost host(logger, stop, config);
    serve(host);
    host.finish();
    return out.str();
}

TEST(RequestLog, LinesWithoutMetrics) {
    const std::string log = logOf("{}", [](LoggingHost& host) {
        host.answered(request("GET", "/about"), response(200));
        host.answered(request("GET", "/nope"), response(404));
        host.answered(request("POST", "/x"), response(302));
        host.answered(request("GET", "/fails"), response(500, 0, "boom"));
        host.answered(request("GET", "/plain"), response(502));
        host.answered(request("GET", "/busy"), response(503));
        host.overflowed(queueFullPage());
        // Control bytes of a path cannot reach the terminal.
        host.answered(request("GET", "/a\x1b[2J\r\x7f\xC3\xA9"), response(404));
    });
    EXPECT_EQ(log, "[ROUTE] GET /about -> 200\n"
                   "[ERROR] Route not found: GET /nope\n"
                   "[ROUTE] POST /x -> 302\n"
                   "[ERROR] Request failed: GET /fails -> 500\nboom\n"
                   "[ERROR] Request failed: GET /plain -> 502\n"
                   "[WARN] queue overflow\n"
                   "[WARN] queue overflow\n"
                   "[ERROR] Route not found: GET /a\\x1B[2J\\r\\x7F\xC3\xA9\n"
                   "[Halvix] Shutting down...\n"
                   "[Halvix] Server stopped\n");
}

// A line break that a request or a script put into a logged text cannot
// start a log line: a failure's report keeps its own lines, and what they
// quote (a message, a path, a method) has its control bytes escaped.
TEST(RequestLog, QuotedTextCannotStartALine) {
    const std::string forged = "x\r\n[ROUTE] GET /admin -> 200";
    const std::string file = "app/main.hvx";
    SourceSpan span;
    span.startLine = 3;
    span.startColumn = 9;
    span.file = &file;
    const RouteError routeFailure("/prop",
                                  RuntimeError("Object has no key '" + forged + "'.", span), file);
    const std::string log = logOf("{}", [&](LoggingHost& host) {
        host.answered(request("GET", "/prop"),
                      response(500, 0, describeFailure(routeFailure).report));
        host.answered(request("GET", "/db"),
                      response(500, 0, describeFailure(std::runtime_error(forged)).report));
        host.answered(request("GET", "/p\n[ROUTE] GET /admin"), response(200));
        host.answered(request("GET\t\n[ROUTE]", "/"), response(302));
    });
    EXPECT_EQ(log, "[ERROR] Request failed: GET /prop -> 500\n"
                   "[ERROR] Route: /prop\n"
                   "File: app/main.hvx:3:9\n"
                   "Message: Object has no key 'x\\r\\n[ROUTE] GET /admin -> 200'.\n"
                   "[ERROR] Request failed: GET /db -> 500\n"
                   "x\\r\\n[ROUTE] GET /admin -> 200\n"
                   "[ROUTE] GET /p\\n[ROUTE] GET /admin -> 200\n"
                   "[ROUTE] GET\\t\\n[ROUTE] / -> 302\n"
                   "[Halvix] Shutting down...\n"
                   "[Halvix] Server stopped\n");
}

// A response's warnings follow its line, one [WARN] line each, whatever
// its status, with what they quote escaped.
TEST(RequestLog, WarningsFollowTheRequestsLine) {
    const std::string log = logOf("{}", [](LoggingHost& host) {
        HttpResponse served = response(200);
        served.warnings = {"first", "second\n[ROUTE] GET /admin -> 200"};
        host.answered(request("GET", "/ok"), served);
        HttpResponse failed = response(500, 0, "boom");
        failed.warnings = {"after the failure"};
        host.answered(request("GET", "/fail"), failed);
    });
    EXPECT_EQ(log, "[ROUTE] GET /ok -> 200\n"
                   "[WARN] first\n"
                   "[WARN] second\\n[ROUTE] GET /admin -> 200\n"
                   "[ERROR] Request failed: GET /fail -> 500\nboom\n"
                   "[WARN] after the failure\n"
                   "[Halvix] Shutting down...\n"
                   "[Halvix] Server stopped\n");
}

TEST(RequestLog, MetricsAndStatistics) {
    std::ostringstream out;
    Logger logger(out);
    std::atomic<bool> stop{false};
    LoggingHost host(logger, stop, R"({"performance_metrics": true})");
    HttpResponse timed = response(200, 1000);
    timed.route_us = 500;
    timed.template_us = 1500;
    timed.db_us = 1;
    host.answered(request("GET", "/a"), timed);
    host.answered(request("GET", "/b"), response(200, 3000));
    HttpResponse overflow = queueFullPage();
    overflow.total_us = 99000;
    host.overflowed(overflow);
    host.finish();
    EXPECT_EQ(out.str(),
              "[ROUTE] GET /a -> 200 [1.000000ms total, 0.500000ms route, 1.500000ms templates, "
              "0.001000ms db]\n"
              "[ROUTE] GET /b -> 200 [3.000000ms total, 0.000000ms route, 0.000000ms templates, "
              "0.000000ms db]\n"
              "[WARN] queue overflow [99.000000ms total, 0.000000ms route, 0.000000ms templates, "
              "0.000000ms db]\n"
              "[Halvix] Shutting down...\n"
              "[PERF] avg: 2.000000ms | max: 3.000000ms | requests: 2\n"
              "[Halvix] Server stopped\n");

    std::ostringstream quiet;
    Logger quietLogger(quiet);
    LoggingHost idle(quietLogger, stop, R"({"performance_metrics": true})");
    idle.finish();
    EXPECT_EQ(quiet.str(), "[Halvix] Shutting down...\n[Halvix] Server stopped\n");
}

// With "log_format": "json", one object per request and one per warning
// after it; compared with each time, checked once, written as "T".
TEST(RequestLog, JsonLinesCarryTheRequestsFields) {
    std::ostringstream out;
    Logger logger(out);
    logger.setFormat(LogFormat::Json);
    std::atomic<bool> stop{false};
    LoggingHost host(logger, stop, R"({"performance_metrics": true})");
    HttpRequest asked = request("GET", "/users/7\n");
    asked.client = platform::parseIpAddress("203.0.113.9");
    asked.requestId = "edge-42";
    HttpResponse answered = response(200, 1500);
    answered.route = std::make_shared<const RouteHandler>(
        RouteHandler{"GET", "/users/:id", nullptr, nullptr, "app/main.hvx"});
    answered.route_us = 1000;
    answered.warnings = {"left \"open\""};
    host.answered(asked, answered);
    HttpResponse failed = response(500, 0, "Route: /boom\nMessage: kaboom");
    failed.errorMessage = "kaboom";
    host.answered(request("POST", "/boom"), failed);
    host.finish();

    const std::regex time(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re");
    EXPECT_TRUE(std::regex_search(out.str(), time)) << out.str();
    EXPECT_EQ(std::regex_replace(out.str(), time, R"("time":"T")"),
              R"({"time":"T","level":"info","client":"203.0.113.9","method":"GET",)"
              R"("path":"/users/7\n","route":"/users/:id","status":200,"duration_ms":1.500,)"
              R"("request_id":"edge-42","route_ms":1.000,"template_ms":0.000,"db_ms":0.000})"
              "\n"
              R"({"time":"T","level":"warn","message":"left \"open\"","request_id":"edge-42"})"
              "\n"
              R"({"time":"T","level":"error","client":"","method":"POST","path":"/boom",)"
              R"("route":null,"status":500,"duration_ms":0.000,"request_id":"","error":"kaboom",)"
              R"("report":"Route: /boom\nMessage: kaboom","route_ms":0.000,"template_ms":0.000,)"
              R"("db_ms":0.000})"
              "\n"
              R"({"time":"T","level":"info","message":"Shutting down..."})"
              "\n"
              R"({"time":"T","level":"info","message":"avg: 0.750000ms | max: 1.500000ms | )"
              R"(requests: 2"})"
              "\n"
              R"({"time":"T","level":"info","message":"Server stopped"})"
              "\n");
}

} // namespace
} // namespace halvix::server
