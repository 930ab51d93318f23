// The JSON request log as operators read it: the real binary, its lines
// parsed, requests from 127.0.0.1 with and without it listed as a proxy.
#include "runtime/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class JsonLog : public ::testing::Test {
protected:
    JsonLog() {
        writeFile(root_ / "app/main.hvx", "route \"/users/:id\" { return params.id }\n"
                                          "route \"/boom\" { return 1 / missing_name }\n");
        fs::create_directories(root_ / "views");
        fs::create_directories(root_ / "public");
    }

    // `halvix start` logging JSON, believing these proxies.
    void serve(std::string_view trustedProxies) {
        writeFile(root_ / "halvix.config.json",
                  R"({"open_browser": false, "live_reload": false, "log_format": "json", )"
                  R"("trusted_proxies": )" +
                      std::string(trustedProxies) + "}");
        test::ServingHalvix serving = test::serveHalvix({"start"}, root_);
        server_ = std::move(serving.process);
        port_ = serving.port;
        ASSERT_NE(port_, 0) << server_->output();
    }

    // Sends the request and returns its response's request id.
    std::string send(std::string_view path, std::string_view headers = "") {
        const std::string reply =
            test::exchange(port_, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
                                      std::string(headers) + "\r\n");
        return test::requestIdOf(reply);
    }

    // The one line the request with this id was logged on, parsed.
    Value lineOf(const std::string& id) {
        const std::string marker = "\"request_id\":\"" + id + "\"";
        if (!server_->waitForOutput(marker)) return Value();
        const std::string& output = server_->output();
        const std::size_t at = output.find(marker);
        const std::size_t start = output.rfind('\n', at) + 1;
        return parseLine(output.substr(start, output.find('\n', at) - start));
    }

    // The language's numbers are integers, so its JSON reader refuses the
    // fraction of "duration_ms": 1.234. Checked here, it is read as 1234,
    // in microseconds.
    static Value parseLine(std::string line) {
        constexpr std::string_view kDuration = "\"duration_ms\":";
        const std::size_t at = line.find(kDuration);
        if (at != std::string::npos) {
            const std::size_t whole = at + kDuration.size();
            const std::size_t point = line.find('.', whole);
            EXPECT_NE(point, std::string::npos) << line;
            EXPECT_EQ(line.find_first_not_of("0123456789", point + 1), point + 4) << line;
            const long micros = std::stol(line.substr(whole, point - whole)) * 1000 +
                                std::stol(line.substr(point + 1, 3));
            line.replace(whole, point + 4 - whole, std::to_string(micros));
        }
        return parseJson(line);
    }

    void TearDown() override {
        if (!server_) return;
        server_->signal(SIGINT);
        EXPECT_EQ(server_->waitForExit(), 0);
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::unique_ptr<test::RunningProcess> server_;
    std::uint16_t port_ = 0;
};

const Value& member(const Value& object, const std::string& name) {
    static const Value kAbsent;
    if (!object.isObject()) return kAbsent;
    const auto found = object.asObject()->find(name);
    return found == object.asObject()->end() ? kAbsent : found->second;
}

bool hasMember(const Value& object, const std::string& name) {
    return object.isObject() && object.asObject()->find(name) != object.asObject()->end();
}

TEST_F(JsonLog, ARequestIsOneObjectWithItsFields) {
    serve("[]");
    const std::string id = send("/users/7");
    ASSERT_EQ(id.size(), 32U);
    const Value line = lineOf(id);
    ASSERT_TRUE(line.isObject()) << server_->output();
    const std::string time = member(line, "time").asString();
    EXPECT_EQ(time.size(), 24U) << time; // 2027-01-02T17:49:11.123Z
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time.back(), 'Z');
    EXPECT_EQ(member(line, "level").asString(), "info");
    EXPECT_EQ(member(line, "client").asString(), "127.0.0.1");
    EXPECT_EQ(member(line, "method").asString(), "GET");
    EXPECT_EQ(member(line, "path").asString(), "/users/7");
    EXPECT_EQ(member(line, "route").asString(), "/users/:id");
    EXPECT_EQ(member(line, "status").asInteger(), 200);
    EXPECT_TRUE(member(line, "duration_ms").isInteger());
    EXPECT_FALSE(member(line, "error").isString());

    const Value missing = lineOf(send("/nowhere"));
    EXPECT_EQ(member(missing, "status").asInteger(), 404);
    EXPECT_EQ(member(missing, "level").asString(), "warn");
    EXPECT_TRUE(member(missing, "route").isNil());
    EXPECT_TRUE(hasMember(missing, "route"));

    // Every line is an object, from the first.
    const std::string& output = server_->output();
    std::istringstream lines(output.substr(0, output.rfind('\n')));
    int objects = 0;
    for (std::string text; std::getline(lines, text); ++objects) {
        SCOPED_TRACE(text);
        const Value entry = parseLine(text);
        EXPECT_TRUE(member(entry, "time").isString());
        EXPECT_TRUE(member(entry, "message").isString() || member(entry, "request_id").isString());
    }
    EXPECT_GT(objects, 5);
}

TEST_F(JsonLog, AFailureCarriesItsErrorAndReportOnItsLine) {
    serve("[]");
    const Value line = lineOf(send("/boom"));
    ASSERT_TRUE(line.isObject()) << server_->output();
    EXPECT_EQ(member(line, "level").asString(), "error");
    EXPECT_EQ(member(line, "status").asInteger(), 500);
    EXPECT_EQ(member(line, "error").asString(), "Undefined variable 'missing_name'.");
    const std::string report = member(line, "report").asString();
    EXPECT_NE(report.find("app/main.hvx:2:"), std::string::npos) << report;
    EXPECT_NE(report.find('\n'), std::string::npos) << report; // several lines, one field
}

// 127.0.0.1 listed: what it forwards is believed; not listed: ignored.
TEST_F(JsonLog, ForwardedHeadersCountOnlyFromATrustedProxy) {
    constexpr std::string_view kForwarded =
        "X-Forwarded-For: 198.51.100.4, 203.0.113.9\r\nX-Request-Id: edge-42\r\n";
    serve(R"(["127.0.0.1"])");
    EXPECT_EQ(send("/users/1", kForwarded), "edge-42");
    const Value proxied = lineOf("edge-42");
    EXPECT_EQ(member(proxied, "client").asString(), "203.0.113.9") << server_->output();
    server_->signal(SIGINT);
    EXPECT_EQ(server_->waitForExit(), 0);

    serve(R"(["10.0.0.0/8"])");
    const std::string id = send("/users/1", kForwarded);
    EXPECT_EQ(id.size(), 32U) << id; // the forged id is not taken
    const Value direct = lineOf(id);
    EXPECT_EQ(member(direct, "client").asString(), "127.0.0.1") << server_->output();
}

TEST_F(JsonLog, BadSettingsStopTheStart) {
    const struct {
        std::string_view config;
        std::string_view message;
    } cases[] = {
        {R"({"log_format": "yaml"})",
         "[ERROR] Config field 'log_format' must be \"text\" or \"json\".\n"},
        {R"({"trusted_proxies": ["127.0.0.1", "proxy.internal"]})",
         "[ERROR] Config field 'trusted_proxies' has an entry that is not an address or CIDR "
         "range: proxy.internal.\n"},
        {R"({"csrf_exempt": "/api/"})",
         "[ERROR] Config field 'csrf_exempt' must be an array of paths that start with '/'.\n"},
        {R"({"csrf_exempt": ["/api/", "webhooks/"]})",
         "[ERROR] Config field 'csrf_exempt' has an entry that is not a path starting with '/': "
         "webhooks/.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        writeFile(root_ / "halvix.config.json", std::string(c.config));
        const test::ProcessResult result = test::runHalvix({"start", "--port", "0"}, root_);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    }
}

} // namespace
} // namespace halvix
