// The server's own endpoints through the real binary: readiness probes
// the session store and the database, liveness touches neither, metrics
// count what was answered; none of them shows in the request log.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

constexpr std::string_view kReady =
    "{\n  \"status\": \"ok\",\n  \"sessions\": \"ok\",\n  \"database\": \"ok\"\n}\n";
constexpr std::string_view kLive = "{\n  \"status\": \"ok\"\n}\n";

std::string get(std::uint16_t port, std::string_view target) {
    return test::exchange(port, "GET " + std::string(target) + " HTTP/1.0\r\n\r\n");
}

// `halvix start` on a project with a few routes and `settings` in its
// configuration.
test::ServingHalvix startProject(const fs::path& root, const std::string& settings) {
    writeFile(root / "app/main.hvx",
              "route \"/ok\" { return \"fine\" }\n"
              "route \"/hello/:name\" { return \"hi \" + params.name }\n"
              "route \"/me\" {\n  session.set(\"seen\", true)\n  return \"seen\"\n}\n");
    fs::create_directories(root / "views");
    writeFile(root / "halvix.config.json", "{\"open_browser\": false" + settings + "}");
    return test::serveHalvix({"start"}, root);
}

TEST(Health, ReadyAndLiveWhenAllIsUpAndLeftOutOfTheLog) {
    test::TempDir dir;
    const test::ServingHalvix serving = startProject(dir.path(), "");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    const std::string ready = get(serving.port, "/__halvix/health");
    EXPECT_EQ(test::statusOf(ready), "HTTP/1.1 200 OK");
    EXPECT_NE(ready.find("Content-Type: application/json\r\n"), std::string::npos) << ready;
    EXPECT_NE(ready.find("Cache-Control: no-store\r\n"), std::string::npos) << ready;
    EXPECT_EQ(test::bodyOf(ready), kReady);
    EXPECT_EQ(test::bodyOf(get(serving.port, "/__halvix/health?live")), kLive);
    const std::string head = test::exchange(serving.port, "HEAD /__halvix/health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::statusOf(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(test::bodyOf(head), "");

    // Logged in order: had the probes been, they would come first.
    EXPECT_EQ(test::bodyOf(get(serving.port, "/ok")), "fine");
    ASSERT_TRUE(serving.process->waitForOutput("GET /ok")) << serving.process->output();
    EXPECT_EQ(serving.process->output().find("__halvix"), std::string::npos)
        << serving.process->output();
}

TEST(Health, PathIsConfigurable) {
    test::TempDir dir;
    const test::ServingHalvix serving =
        startProject(dir.path(), ", \"health_path\": \"/ready\", \"live_reload\": false");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    EXPECT_EQ(test::bodyOf(get(serving.port, "/ready")), kReady);
    EXPECT_EQ(test::bodyOf(get(serving.port, "/ready?live")), kLive);
    EXPECT_EQ(test::statusOf(get(serving.port, "/__halvix/health")), "HTTP/1.1 404 Not Found");
}

// Each failure answers 503 naming the part that failed; liveness still 200.
TEST(Health, UnavailableNamesTheFailingPart) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const std::string closedPostgres =
        "postgresql://halvix@127.0.0.1:" + std::to_string(test::freePort()) + "/halvix";
    fs::create_directories(dir.path() / "directory.sqlite");

    struct Case {
        std::string_view name;
        std::string settings;
        std::string_view failing; // "sessions" or "database"
        std::string_view reason;  // in the failing part's text
    };
    const Case cases[] = {
        {"Redis stopped",
         ", \"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() + "\"}", "sessions",
         "Redis"},
        {"PostgreSQL refusing", ", \"database\": {\"url\": \"" + closedPostgres + "\"}", "database",
         "Unable to connect to PostgreSQL"},
        {"SQLite file unopenable",
         ", \"database\": \"" + (dir.path() / "directory.sqlite").string() + "\"", "database",
         "Unable to open SQLite database"},
    };
    redis.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ServingHalvix serving =
            startProject(dir.path() / std::string(c.name), c.settings);
        ASSERT_NE(serving.port, 0) << serving.process->output();
        const std::string reply = get(serving.port, "/__halvix/health");
        EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 503 Service Unavailable");
        const std::string body = test::bodyOf(reply);
        EXPECT_TRUE(body.starts_with("{\n  \"status\": \"unavailable\",\n")) << body;
        const std::string other = c.failing == "sessions" ? "database" : "sessions";
        EXPECT_NE(body.find('"' + other + "\": \"ok\""), std::string::npos) << body;
        const std::size_t failing = body.find('"' + std::string(c.failing) + "\": \"");
        ASSERT_NE(failing, std::string::npos) << body;
        EXPECT_NE(body.find(c.reason, failing), std::string::npos) << body;
        EXPECT_EQ(test::bodyOf(get(serving.port, "/__halvix/health?live")), kLive);
    }
}

// A hung Redis: the probe gives up within the store's command time-out.
TEST(Health, HungSessionStoreIsUnavailable) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const test::ServingHalvix serving =
        startProject(dir.path() / "project",
                     ", \"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() + "\"}");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    EXPECT_EQ(test::bodyOf(get(serving.port, "/__halvix/health")), kReady);
    redis.pause();
    EXPECT_EQ(test::statusOf(get(serving.port, "/__halvix/health")),
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(test::bodyOf(get(serving.port, "/__halvix/health?live")), kLive);
    redis.resume();
}

TEST(Health, ReadyWithPostgresqlAndRedisUp) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const test::PostgresServer postgres(dir.path());
    const test::ServingHalvix serving =
        startProject(dir.path() / "project", ", \"sessions\": {\"driver\": \"redis\", \"url\": \"" +
                                                 redis.url() + "\"}, \"database\": {\"url\": \"" +
                                                 postgres.url() + "\"}");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    EXPECT_EQ(test::bodyOf(get(serving.port, "/__halvix/health")), kReady);
}

// Every line is a comment of the text format or a sample of a family its
// TYPE line declared; the sample lines, as "name{labels} value".
std::set<std::string> parseExposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
    static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    static const std::regex sample(
        R"(([a-z_]+)(\{[a-z]+="[^"\\]*"(,[a-z]+="[^"\\]*")*\})? (-?[0-9.e+-]+|\+Inf))");
    std::set<std::string> families;
    std::set<std::string> samples;
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, help)) continue;
        if (std::regex_match(line, match, type)) {
            families.insert(match[1]);
        } else if (std::regex_match(line, match, sample)) {
            const std::string name = match[1];
            const bool declared =
                families.contains(name) ||
                std::any_of(families.begin(), families.end(), [&](const std::string& family) {
                    return name == family + "_bucket" || name == family + "_sum" ||
                           name == family + "_count";
                });
            EXPECT_TRUE(declared) << line;
            samples.insert(line);
        } else {
            ADD_FAILURE() << "not a line of the format: " << line;
        }
    }
    return samples;
}

TEST(Metrics, OffByDefault) {
    test::TempDir dir;
    const test::ServingHalvix serving = startProject(dir.path(), "");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    EXPECT_EQ(test::statusOf(get(serving.port, "/__halvix/metrics")), "HTTP/1.1 404 Not Found");
}

TEST(Metrics, CountWhatWasAnsweredInTheTextFormat) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    redis.stop();
    const test::ServingHalvix serving = startProject(
        dir.path() / "project",
        ", \"metrics_path\": \"/__halvix/metrics\", \"sessions\": {\"driver\": \"redis\", "
        "\"url\": \"" +
            redis.url() + "\"}");
    ASSERT_NE(serving.port, 0) << serving.process->output();
    for (const std::string_view target : {"/ok", "/ok", "/hello/ann", "/nope", "/me"}) {
        (void)get(serving.port, target);
    }
    // The connections of the requests above close, and their workers count
    // them out, just after the answers: scrape until they have.
    std::string reply;
    int scrapes = 0;
    ASSERT_TRUE(test::eventually([&] {
        reply = get(serving.port, "/__halvix/metrics");
        ++scrapes;
        const std::set<std::string> now = parseExposition(test::bodyOf(reply));
        return now.contains("halvix_open_connections 1") &&
               now.contains("halvix_requests_in_flight 1");
    }));
    EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << reply;
    const std::set<std::string> samples = parseExposition(test::bodyOf(reply));
    // The five requests, and the scrapes before the one that answered.
    const std::string answered = std::to_string(5 + scrapes - 1);
    for (const std::string& expected : {
             std::string(R"(halvix_requests_total{route="/ok",status="200"} 2)"),
             std::string(R"(halvix_requests_total{route="/hello/:name",status="200"} 1)"),
             std::string(R"x(halvix_requests_total{route="(unmatched)",status="404"} 1)x"),
             std::string(R"(halvix_requests_total{route="/me",status="503"} 1)"),
             R"(halvix_request_duration_seconds_bucket{le="+Inf"} )" + answered,
             "halvix_request_duration_seconds_count " + answered,
             std::string("halvix_requests_in_flight 1"), // this request
             std::string("halvix_queue_depth 0"),
             std::string("halvix_open_connections 1"),
             std::string("halvix_session_store_errors_total 1"),
         }) {
        EXPECT_TRUE(samples.contains(expected)) << expected << "\n" << reply;
    }
    // Scrapes count from the next one on, and stay out of the log.
    EXPECT_NE(test::bodyOf(get(serving.port, "/__halvix/metrics"))
                  .find(R"x(halvix_requests_total{route="(unmatched)",status="200"} )x" +
                        std::to_string(scrapes) + "\n"),
              std::string::npos);
    ASSERT_TRUE(serving.process->waitForOutput("GET /me")) << serving.process->output();
    EXPECT_EQ(serving.process->output().find("__halvix"), std::string::npos)
        << serving.process->output();
}

} // namespace
} // namespace halvix
