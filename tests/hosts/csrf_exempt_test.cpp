// "csrf_exempt" as an API client meets it: the real binary, JSON posted
// without a cookie or a token, beside browser forms that stay protected.
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class CsrfExempt : public ::testing::Test {
protected:
    CsrfExempt() {
        writeFile(root_ / "app/main.hvx",
                  "route \"/api/orders\" method POST {\n"
                  "  let count = session.get(\"orders\")\n"
                  "  session.set(\"orders\", (count == nil ? 0 : count) + 1)\n"
                  "  return \"order \" + request.json().item + \" #\" + session.get(\"orders\")"
                  " + \" \" + len(request.csrf_token)\n"
                  "}\n"
                  "route \"/orders\" method POST { return \"form order\" }\n"
                  "route \"/token\" { return request.csrf() }\n");
        fs::create_directories(root_ / "views");
        fs::create_directories(root_ / "public");
    }

    // `halvix start` with this configuration, on a port in port_.
    std::unique_ptr<test::RunningProcess> serve(std::string_view config) {
        writeFile(root_ / "halvix.config.json", std::string(config));
        test::ServingHalvix serving = test::serveHalvix({"start"}, root_);
        port_ = serving.port;
        EXPECT_NE(port_, 0) << serving.process->output();
        return std::move(serving.process);
    }

    static void stop(test::RunningProcess& server) {
        server.signal(SIGINT);
        EXPECT_EQ(server.waitForExit(), 0) << server.output();
    }

    // The whole reply to a POST of `body` with these extra header lines.
    std::string post(std::string_view path, std::string_view headers, std::string_view body) {
        return test::exchange(
            port_, "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                       std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + std::string(body));
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::uint16_t port_ = 0;
};

const std::string kJson = "Content-Type: application/json\r\n"
                          "Authorization: Bearer s3cret\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// An exempt path, however the router is reached, takes no token; every
// other state change still needs one, a form's as before.
TEST_F(CsrfExempt, ApiClientsPostWithoutATokenAndFormsStayProtected) {
    const auto server =
        serve(R"({"open_browser": false, "live_reload": false, "csrf_exempt": ["/api/"]})");
    // A browser that showed a form holds its CSRF cookie.
    const std::string page = test::exchange(port_, "GET /token HTTP/1.0\r\n\r\n");
    const std::size_t at = page.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos) << page;
    const std::string browser =
        "Cookie: " + page.substr(at + 12, page.find(';', at) - at - 12) + "\r\n" + kForm;
    const struct {
        std::string_view name, path;
        std::string headers, body;
        std::string_view status;
    } cases[] = {
        {"exempt JSON", "/api/orders", kJson, R"({"item": "tea"})", "200 OK"},
        {"repeated slashes reach the same route", "//api//orders", kJson, R"({"item": "tea"})",
         "200 OK"},
        {"other path", "/orders", kJson, R"({"item": "tea"})", "403 Forbidden"},
        {"browser form without its token", "/orders", browser, "item=tea", "403 Forbidden"},
        {"browser form with its token", "/orders", browser, "item=tea&_csrf=" + test::bodyOf(page),
         "200 OK"},
        {"encoded slash is no route", "/api%2Forders", kJson, "{}", "404 Not Found"},
        {"case differs", "/API/orders", kJson, "{}", "404 Not Found"},
        {"exempt path with a query", "/api/orders?x=1", kJson, R"({"item": "tea"})", "200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = post(c.path, c.headers, c.body);
        EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 " + std::string(c.status)) << reply;
    }
    // Without a cookie each request is a new visitor, whose session the
    // route starts; the token is that session's.
    EXPECT_EQ(test::bodyOf(post("/api/orders", kJson, R"({"item": "tea"})")), "order tea #1 32");
    stop(*server);
}

// Exemption skips the token check only: a visitor's session goes on, and
// its cookie carries it from one exempt request to the next.
TEST_F(CsrfExempt, AnExemptRouteKeepsItsSession) {
    const auto server =
        serve(R"({"open_browser": false, "live_reload": false, "csrf_exempt": ["/api"]})");
    const std::string first = post("/api/orders", kJson, R"({"item": "tea"})");
    ASSERT_EQ(test::statusOf(first), "HTTP/1.1 200 OK") << first;
    const std::size_t at = first.find("Set-Cookie: HALVIX_SESSION=");
    ASSERT_NE(at, std::string::npos) << first;
    const std::string cookie = first.substr(at + 12, first.find(';', at) - at - 12);
    const std::string second = post(
        "/api/orders", "Cookie: " + cookie + "\r\n" + std::string(kJson), R"({"item": "jam"})");
    EXPECT_EQ(test::bodyOf(second), "order jam #2 32") << second;
    stop(*server);
}

} // namespace
} // namespace halvix
