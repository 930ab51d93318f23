// What one request may take: its scripts run within a time budget and make
// no value too large, and failing either ends that request alone.
#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "server/http_server.hpp"
#include "server/web_application.hpp"
#include "support/colliding_keys.hpp"
#include "support/database.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server_thread.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace halvix::server {
namespace {

using test::writeFile;

const char* kRoutes = R"hvx(route "/spin" { let i = 0
  while (true) { i = i + 1 } }
route "/ok" { return "ok" }
route "/doubling" { let s = "x"
  while (true) { s = s + s } }
route "/render" { let xs = []
  while (len(xs) < 2000) { xs = append(xs, 1) }
  return view("loops.hvx", {xs: xs}) }
route "/spin-marked" { sqlite.open("storage/mark.sqlite").exec("INSERT INTO started VALUES (1)")
  while (true) { } }
route "/recursion" { return forever(0) }
route "/keys" { let n = len(keys(request.json()))
  let i = 0
  while (i < 100000) { i = i + 1 }
  return n }
func forever(n) { return forever(n + 1) + 0 }
route "/spin-caught" { try { while (true) { } } catch (e) { return "caught" } finally { return "f" } }
route "/recursion-caught" { try { return forever(0) } catch (e) { return "caught" } }
route "/too-large-caught" { let s = "x"
  try { while (true) { s = s + s } } catch (e) { return e.message + " " + e.line } }
route "/sql-caught" { const db = sqlite.open("storage/caught.sqlite")
  try { db.exec("INSERT INTO nosuchtable VALUES (1)") } catch (e) { return "recovered at " + e.line + ": " + e.message } }
)hvx";

class RequestLimits : public test::ProjectFolderTest {
protected:
    RequestLimits() {
        writeFile(root_ / "app/main.hvx", kRoutes);
        // With the 2000 elements that "/render" passes, the three nested loops would make 2000 *
        // 2000 * 2000 = 8,000,000,000 passes, far more than one second allows.
        writeFile(
            root_ / "views/loops.hvx",
            "{% for a in xs %}{% for b in xs %}{% for c in xs %}.{% end %}{% end %}{% end %}");
    }

    std::unique_ptr<WebApplication> application(const std::string& config) {
        auto app = std::make_unique<WebApplication>(
            (root_ / "app").string(), (root_ / "views").string(), (root_ / "public").string(), in_,
            out_, DebugDumps{}, parseJson(config));
        app->load();
        return app;
    }

    static HttpResponse get(WebApplication& app, const std::string& path) {
        HttpRequest request = parseHttpRequest("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return app.routeRequest(request).value();
    }

    std::istringstream in_;
    std::ostringstream out_;
};

TEST_F(RequestLimits, RunawayScriptsEndAtTheTimeBudget) {
    auto app = application(R"({"request_timeout": 1})");
    EXPECT_EQ(app->settings().requestTimeout, 1);
    const HttpResponse spun = get(*app, "/spin");
    EXPECT_EQ(spun.status_code, 500);
    EXPECT_EQ(spun.error, "[ERROR] Route: /spin\nFile: app/main.hvx:2:3\nMessage: Request timed "
                          "out after 1 s.");
    // Loops inside templates count too.
    const HttpResponse rendered = get(*app, "/render");
    EXPECT_EQ(rendered.status_code, 500);
    EXPECT_TRUE(rendered.error.ends_with("Message: Request timed out after 1 s."))
        << rendered.error;
    EXPECT_NE(rendered.error.find("File: views/loops.hvx:1:"), std::string::npos);
    EXPECT_EQ(get(*app, "/ok").body, "ok");
}

// Keys chosen to collide under std::hash cost what any keys cost: 20,000
// of them once took twice the budget to parse.
TEST_F(RequestLimits, CollidingKeysAreReadWithinTheBudget) {
    auto app = application(R"({"request_timeout": 1})");
    const std::string body = test::jsonObjectOf(test::stdHashCollidingKeys(20000));
    const HttpRequest request =
        parseHttpRequest("GET /keys HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    const HttpResponse read = app->routeRequest(request).value();
    EXPECT_EQ(read.status_code, 200) << read.error;
    EXPECT_EQ(read.body, "20000");
}

TEST_F(RequestLimits, ATopLevelEndlessLoopIsALoadError) {
    writeFile(root_ / "app/main.hvx", "route \"/\" { }\nlet n = 0\nwhile (true) { n = n + 1 }\n");
    // If loading returned normally, this text would remain and the comparison below would fail.
    std::string error = "no error";
    try {
        (void)application(R"({"request_timeout": 1})");
    } catch (const std::exception& failure) {
        error = describeError(failure);
    }
    EXPECT_EQ(error, "app/main.hvx:3:1: Request timed out after 1 s.");
}

// Neither route can end normally: one doubles a string on every pass, so 30 passes would already
// give 2^30 characters, and the other recurses without a base case.
TEST_F(RequestLimits, ValuesTooLargeFailTheirRequest) {
    auto app = application("{}");
    const HttpResponse doubled = get(*app, "/doubling");
    EXPECT_EQ(doubled.status_code, 500);
    EXPECT_EQ(doubled.error,
              "[ERROR] Route: /doubling\nFile: app/main.hvx:5:24\nMessage: Value is too large.");
    const HttpResponse deep = get(*app, "/recursion");
    EXPECT_TRUE(deep.error.ends_with("Message: Maximum call depth exceeded.")) << deep.error;
    EXPECT_EQ(get(*app, "/ok").body, "ok");
}

// No catch takes the time budget or the call depth; the errors a catch may
// take leave the route answering.
TEST_F(RequestLimits, CatchBlocksTakeOnlyWhatARequestMaySurvive) {
    auto app = application(R"({"request_timeout": 1})");
    const struct {
        std::string_view path;
        int status;
        std::string_view answer; // the body, or how the error report ends
    } cases[] = {
        {"/spin-caught", 500, "File: app/main.hvx:17:30\nMessage: Request timed out after 1 s."},
        {"/recursion-caught", 500, "Message: Maximum call depth exceeded."},
        {"/too-large-caught", 200, "Value is too large. 20"},
        {"/sql-caught", 200, "recovered at 22: SQLite prepare failed: no such table: nosuchtable"},
        {"/ok", 200, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse response = get(*app, std::string(c.path));
        EXPECT_EQ(response.status_code, c.status) << response.error;
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.answer);
        } else {
            EXPECT_TRUE(response.error.ends_with(c.answer)) << response.error;
        }
    }
}

// Over real sockets: while a runaway request holds a worker for its budget,
// the other worker serves; then the runaway one answers 500.
TEST_F(RequestLimits, OtherRequestsAreServedMeanwhile) {
    auto app = application(R"({"request_timeout": 2})");
    // Port 0 lets the system pick a free port, so clients must ask `listeningPort()` for the real
    // one.
    HttpServer server(*app, 0, {}, 2, 0, test::loopbackSettings());
    const test::ServerThread thread(server);
    std::string spun;
    // The thread writes `spun` by reference, so it may be read only after `join()`.
    std::thread runaway([&] {
        spun = test::exchange(server.listeningPort(), "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    EXPECT_EQ(test::getBody(server.listeningPort(), "/ok"), "ok");
    runaway.join();
    EXPECT_TRUE(spun.starts_with("HTTP/1.1 500 ")) << spun;
}

// A development server stops promptly even while a request spins: the
// request ends at its budget, and the stop is orderly.
TEST_F(RequestLimits, StoppingWaitsNoLongerThanTheBudget) {
    writeFile(root_ / "halvix.config.json", "{\"open_browser\": false, \"request_timeout\": 1}");
    // The script only inserts into this table, so it has to exist before the request arrives.
    const auto mark = root_ / "storage/mark.sqlite";
    (void)test::queryText(mark, "CREATE TABLE started (x)");
    const auto started = [&] {
        return test::queryText(mark, "SELECT COUNT(*) FROM started") != "0";
    };
    const test::ServingHalvix serving = test::serveHalvix({"start"}, root_);
    const auto& server = serving.process;
    ASSERT_NE(serving.port, 0) << server->output();
    test::Client client(serving.port);
    client.send("GET /spin-marked HTTP/1.1\r\nHost: x\r\n\r\n");
    // The row proves the script has passed its insert, so SIGTERM arrives with the request already
    // running rather than still queued.
    ASSERT_TRUE(test::eventually(started));
    server->signal(SIGTERM);
    // Five seconds leaves ample room over the one-second budget, and exit code 0 distinguishes an
    // orderly stop from death by the signal.
    EXPECT_EQ(server->waitForExit(std::chrono::seconds(5)), 0) << server->output();
    // Read after the process has exited, so the response must have been sent before the server
    // went down.
    EXPECT_TRUE(client.receive().starts_with("HTTP/1.1 500 "));
    EXPECT_NE(server->output().find("Request timed out after 1 s."), std::string::npos);
}

} // namespace
} // namespace halvix::server
