// `halvix start`, `build` and `serve` run as a user runs them: the real
// binary in a temporary project, a free port on 127.0.0.1, stopped with
// SIGINT, every wait bounded.
#include "platform/socket.hpp"
#include "runtime/json.hpp"
#include "support/database.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Client;
using test::getBody;
using test::runHalvix;
using test::statusOf;
using test::writeFile;

class Servers : public ::testing::Test {
protected:
    Servers() {
        writeFile(root_ / "app/main.hvx",
                  "route \"/\" { return view(\"index.hvx\", {title: \"Home\"}) }\n"
                  "route \"/missing-view\" { return view(\"never.hvx\") }\n");
        writeFile(root_ / "views/index.hvx", "extend \"layout.hvx\"\n<h1>{{ title }}</h1>");
        writeFile(root_ / "views/layout.hvx", "[{{ content }}]");
        writeFile(root_ / "public/style.css", "body{}");
        config("{\"open_browser\": false, \"live_reload\": false}");
    }

    void config(const std::string& text) { writeFile(root_ / "halvix.config.json", text); }

    // `halvix <args>` on a port the system picks, recorded in port_, once
    // that port accepts connections.
    std::unique_ptr<test::RunningProcess> serve(std::vector<std::string> args, int inputFd = -1) {
        test::ServingHalvix serving = test::serveHalvix(std::move(args), root_, inputFd);
        port_ = serving.port;
        EXPECT_NE(port_, 0) << serving.process->output();
        return std::move(serving.process);
    }

    // `halvix <command>` on the port a running instance holds ends at once
    // with status 1 and the bind error.
    void expectPortTaken(const std::string& command) {
        const test::ProcessResult taken =
            runHalvix({command, "--port", std::to_string(port_)}, root_);
        EXPECT_EQ(taken.exitCode, 1);
        EXPECT_NE(taken.out.find("[ERROR] Unable to bind socket on port " + std::to_string(port_) +
                                 ": WSA error "),
                  std::string::npos)
            << taken.out;
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::uint16_t port_ = 0;
};

TEST_F(Servers, StartServesAndReloads) {
    writeFile(root_ / "app/session.hvx", "route \"/remember\" { session.set(\"n\", 7) }\n");
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    EXPECT_EQ(getBody(port_, "/"), "[<h1>Home</h1>]");
    EXPECT_EQ(getBody(port_, "/style.css"), "body{}");
    ASSERT_TRUE(server->waitForOutput("[ROUTE] GET /style.css -> 200\n")) << server->output();
    EXPECT_NE(server->output().find("[ROUTE] Registered GET /\n"), std::string::npos);
    // Where the data goes is said at start-up.
    EXPECT_NE(server->output().find("[INFO] Database: " + (root_ / "storage/app.sqlite").string() +
                                    "\n[INFO] Uploads: " + (root_ / "storage/uploads").string() +
                                    "\n"),
              std::string::npos)
        << server->output();
    EXPECT_NE(server->output().find(
                  "[Halvix] Running at: http://localhost:" + std::to_string(port_) + "\n"),
              std::string::npos);

    // Visitors stay logged in across reloads.
    const std::string remembered = test::exchange(port_, "GET /remember HTTP/1.0\r\n\r\n");
    const std::size_t cookieAt = remembered.find("HALVIX_SESSION=");
    ASSERT_NE(cookieAt, std::string::npos) << remembered;
    const std::string cookie = remembered.substr(cookieAt, 15 + 32);

    // A view and a public file edited under the running server are served
    // as they now are.
    writeFile(root_ / "views/index.hvx", "extend \"layout.hvx\"\n<h2>{{ title }}</h2>");
    ASSERT_TRUE(server->waitForOutput("[WATCH] File changed: views/index.hvx\n", 5s))
        << server->output();
    EXPECT_TRUE(test::eventually([&] { return getBody(port_, "/") == "[<h2>Home</h2>]"; }));
    writeFile(root_ / "public/style.css", "body{color:red}");
    EXPECT_TRUE(
        test::eventually([&] { return getBody(port_, "/style.css") == "body{color:red}"; }));

    writeFile(root_ / "app/main.hvx", "route \"/\" { return \"changed\" }\n"
                                      "route \"/recall\" { return session.get(\"n\") }\n");
    ASSERT_TRUE(server->waitForOutput("[WATCH] File changed: app/main.hvx\n", 5s))
        << server->output();
    ASSERT_TRUE(test::eventually([&] { return getBody(port_, "/") == "changed"; }))
        << server->output();
    EXPECT_EQ(test::bodyOf(
                  test::exchange(port_, "GET /recall HTTP/1.0\r\nCookie: " + cookie + "\r\n\r\n")),
              "7");
    EXPECT_NE(server->output().find("[INFO] Reload reason: file change detected\n"),
              std::string::npos);

    writeFile(root_ / "app/main.hvx", "route \"/\" { return = }\n");
    ASSERT_TRUE(server->waitForOutput("[ERROR] Reload failed: ", 5s)) << server->output();
    EXPECT_EQ(getBody(port_, "/"), "changed"); // the previous application still serves

    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
    EXPECT_NE(server->output().find("[Halvix] Shutting down...\n[Halvix] Server stopped\n"),
              std::string::npos)
        << server->output();
}

TEST_F(Servers, KeysReloadAndQuitOnATerminal) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    const auto server = serve({"start"}, terminal);
    ::close(terminal);
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    ASSERT_EQ(::write(master, "R", 1), 1);
    ASSERT_TRUE(server->waitForOutput("[OK] Reload complete\n")) << server->output();
    EXPECT_NE(server->output().find("[INFO] Reload reason: manual reload\n"), std::string::npos);
    ASSERT_EQ(::write(master, "\x1b[Aq", 4), 4); // an arrow key is dropped, then q quits
    EXPECT_EQ(server->waitForExit(), 0);
    EXPECT_NE(server->output().find("[Halvix] Server stopped\n"), std::string::npos);
    ::close(master);
}

TEST_F(Servers, StartFailures) {
    const auto first = serve({"start"});
    ASSERT_TRUE(first->waitForOutput("Press Q to quit"));
    expectPortTaken("start");
    first->signal(SIGINT);
    EXPECT_EQ(first->waitForExit(), 0);

    config("{\"open_browser\": false, \"live_reload\": false, \"port\": \"8080\"}");
    const test::ProcessResult notInteger = runHalvix({"start"}, root_);
    EXPECT_EQ(notInteger.exitCode, 1);
    EXPECT_NE(notInteger.out.find("[ERROR] Config field 'port' must be an integer.\n"),
              std::string::npos);
    config("{\"open_browser\": false, \"live_reload\": false, \"port\": 70000}");
    EXPECT_NE(runHalvix({"start"}, root_).out.find("[ERROR] Config field 'port' is out of range."),
              std::string::npos);

    // With --port the configuration's port is not read at all.
    const auto overridden = serve({"start"});
    ASSERT_TRUE(overridden->waitForOutput("Press Q to quit")) << overridden->output();
    EXPECT_EQ(getBody(port_, "/"), "[<h1>Home</h1>]");
    overridden->signal(SIGINT);
    EXPECT_EQ(overridden->waitForExit(), 0);

    fs::remove_all(root_ / "app");
    const test::ProcessResult noApp = runHalvix({"start"}, root_);
    EXPECT_EQ(noApp.exitCode, 1);
    EXPECT_NE(noApp.out.find("[ERROR] Expected app directory at: " + (root_ / "app").string()),
              std::string::npos);
}

// A database a route and the test both reach: the route records that it
// started and waits for the test's go-ahead.
class Gate {
public:
    explicit Gate(fs::path file) : file_(std::move(file)) {
        (void)test::queryText(file_, "CREATE TABLE started (x)");
        (void)test::queryText(file_, "CREATE TABLE go (x)");
    }

    bool waitUntilStarted() {
        return test::eventually(
            [&] { return test::queryText(file_, "SELECT COUNT(*) FROM started") != "0"; });
    }
    // Tells the route to return. queryText waits out the route's reads,
    // which could otherwise find the file busy and leave the gate shut.
    void open() { (void)test::queryText(file_, "INSERT INTO go VALUES (1)"); }

    static constexpr std::string_view kRoute =
        "route \"/wait\" {\n"
        "  const db = sqlite.open(\"storage/gate.sqlite\")\n"
        "  db.exec(\"INSERT INTO started VALUES (1)\")\n"
        "  while (db.scalar(\"SELECT COUNT(*) FROM go\") == 0) { }\n"
        "  return \"done\"\n"
        "}\n";

private:
    fs::path file_;
};

TEST_F(Servers, SigtermLetsTheRequestInFlightFinish) {
    writeFile(root_ / "app/main.hvx", std::string(Gate::kRoute));
    Gate gate(root_ / "storage/gate.sqlite");
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    std::string reply;
    std::thread client(
        [&] { reply = test::exchange(port_, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"); });
    ASSERT_TRUE(gate.waitUntilStarted());
    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForOutput("[Halvix] Shutting down...\n")) << server->output();
    // Stopping: new connections are refused while the request runs on.
    ASSERT_TRUE(test::eventually([&] { return !platform::connectToLoopback(port_).valid(); }));
    gate.open();
    client.join();
    EXPECT_EQ(test::bodyOf(reply), "done");
    EXPECT_EQ(server->waitForExit(), 0) << server->output();
    EXPECT_NE(server->output().find("[ROUTE] GET /wait -> 200\n"), std::string::npos);
    EXPECT_NE(server->output().find("[Halvix] Server stopped\n"), std::string::npos);
}

TEST_F(Servers, ARequestThatOutlivesTheShutdownTimeoutEndsTheProcess) {
    writeFile(root_ / "app/main.hvx", std::string(Gate::kRoute));
    config("{\"open_browser\": false, \"live_reload\": false, \"shutdown_timeout\": 1}");
    Gate gate(root_ / "storage/gate.sqlite"); // never opened
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    Client client(port_);
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gate.waitUntilStarted());
    server->signal(SIGTERM);
    EXPECT_EQ(server->waitForExit(), 1);
    EXPECT_NE(
        server->output().find("[ERROR] Requests were still running after the shutdown timeout.\n"),
        std::string::npos)
        << server->output();
}

TEST_F(Servers, ListensWhereAsked) {
    // The development server is local unless asked; the banner shows the
    // address a browser can use.
    const auto local = serve({"start", "--host", "127.0.0.1"});
    ASSERT_TRUE(local->waitForOutput("[INFO] Press Q to quit\n")) << local->output();
    EXPECT_NE(local->output().find("Running at: http://localhost:" + std::to_string(port_) + "\n"),
              std::string::npos);
    EXPECT_EQ(getBody(port_, "/"), "[<h1>Home</h1>]");
    local->signal(SIGTERM);
    EXPECT_EQ(local->waitForExit(), 0);

    config("{\"open_browser\": false, \"live_reload\": false, \"host\": 1}");
    const test::ProcessResult wrongType = runHalvix({"start"}, root_);
    EXPECT_EQ(wrongType.exitCode, 1);
    EXPECT_NE(wrongType.out.find("[ERROR] Config field 'host' must be a string.\n"),
              std::string::npos)
        << wrongType.out;
    // --host wins over the configuration, as --port does.
    const auto overridden = serve({"start", "--host", "localhost"});
    ASSERT_TRUE(overridden->waitForOutput("[INFO] Press Q to quit\n")) << overridden->output();
    EXPECT_EQ(getBody(port_, "/"), "[<h1>Home</h1>]");
    overridden->signal(SIGINT);
    EXPECT_EQ(overridden->waitForExit(), 0);
}

TEST_F(Servers, BuildWritesTheOutputAndManifests) {
    config(
        "{\"open_browser\": false, \"live_reload\": false, \"env\": \"dev\", \"name\": \"kept\"}");
    fs::create_directories(root_ / "public/empty");
    writeFile(root_ / "public/img/logo.png", "png");
    const test::ProcessResult built = runHalvix({"build"}, root_);
    ASSERT_EQ(built.exitCode, 0) << built.out;
    const fs::path output = root_ / "build";
    EXPECT_EQ(built.out, "[OK] BUILD SUCCESS\n[INFO] Output: " + output.string() +
                             "\n[BUILD] Routes: 2\n[BUILD] Views: 2\n[BUILD] Assets: 2\n"
                             "[BUILD] Snapshot: " +
                             (output / "halvix.snapshot.json").string() + "\n[BUILD] Templates: " +
                             (output / "halvix.templates.json").string() + "\n");
    const Value manifest = loadJsonObjectFile(output / "halvix.build.json");
    const Object& members = *manifest.asObject();
    EXPECT_EQ(members.at("output").asString(), "build");
    EXPECT_EQ(members.at("mode").asString(), "production");
    EXPECT_EQ(members.at("assets").toString(), "[/img/logo.png, /style.css]");
    EXPECT_EQ(members.at("routes").toString(), "[GET /, GET /missing-view]");
    const Value copy = loadJsonObjectFile(output / "halvix.config.json");
    EXPECT_EQ(copy.asObject()->at("env").asString(), "production");
    EXPECT_EQ(copy.asObject()->at("name").asString(), "kept");
    EXPECT_FALSE(fs::exists(output / "public/empty"));
    const Value snapshot = loadJsonObjectFile(output / "halvix.snapshot.json");
    EXPECT_EQ(snapshot.asObject()->at("mode").asString(), "production");
    EXPECT_EQ(parseJson(test::readFile(output / "halvix.templates.json")).asArray()->size(), 2U);

    fs::remove_all(root_ / "public");
    const test::ProcessResult dist = runHalvix({"build", "--output", "dist/"}, root_);
    ASSERT_EQ(dist.exitCode, 0) << dist.out;
    EXPECT_TRUE(fs::is_directory(root_ / "dist/public"));
    EXPECT_EQ(
        loadJsonObjectFile(root_ / "dist/halvix.build.json").asObject()->at("output").asString(),
        "dist");

    for (const std::string refused : {".", "app", "views/out", "..", "public"}) {
        const test::ProcessResult result = runHalvix({"build", "--output", refused}, root_);
        EXPECT_EQ(result.exitCode, 1) << refused;
        EXPECT_NE(result.out.find("[ERROR] Build output folder must not be the project folder"),
                  std::string::npos)
            << result.out;
    }
    EXPECT_TRUE(fs::exists(root_ / "app/main.hvx"));

    // A build that fails leaves the last good one as it was, names the
    // project's file, and leaves nothing half-written behind.
    const std::string good = test::readFile(root_ / "build/halvix.build.json");
    const std::string goodRoute = test::readFile(root_ / "build/app/main.hvx");
    writeFile(root_ / "app/main.hvx", "route \"/\" { return = }\n");
    const test::ProcessResult broken = runHalvix({"build"}, root_);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(broken.out.starts_with("[ERROR] app/main.hvx:1:20: Expected expression.\n"))
        << broken.out;
    EXPECT_EQ(test::readFile(root_ / "build/halvix.build.json"), good);
    EXPECT_EQ(test::readFile(root_ / "build/app/main.hvx"), goodRoute);
    EXPECT_FALSE(fs::exists(root_ / ".build.partial"));
    // The next good build replaces it whole.
    writeFile(root_ / "app/main.hvx", "route \"/new\" { return 1 }\n");
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    EXPECT_EQ(test::readFile(root_ / "build/app/main.hvx"), "route \"/new\" { return 1 }\n");
    EXPECT_EQ(parseJson(test::readFile(root_ / "build/halvix.templates.json"))
                  .asArray()
                  ->front()
                  .asObject()
                  ->at("path")
                  .asString(),
              (root_ / "build/views/index.hvx").string());
    EXPECT_FALSE(fs::exists(root_ / ".build.partial"));
}

// The value of a response header, or "" when it has none.
std::string headerOf(const std::string& reply, const std::string& name) {
    const std::size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > reply.find("\r\n\r\n")) return "";
    const std::size_t start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

// What `start` serves through a link in public/, the build carries for
// `serve`: a link to a file or a folder, here or outside the project, is
// copied as what it leads to. A link that leads nowhere, or a folder link
// that would copy the project into itself, fails the build and leaves the
// last good one.
TEST_F(Servers, BuildCarriesLinksInPublicToServe) {
    const test::TempDir outside;
    writeFile(outside.path() / "logo.txt", "logo");
    writeFile(outside.path() / "shared/deep/note.txt", "note");
    fs::create_symlink(outside.path() / "logo.txt", root_ / "public/logo.txt");
    fs::create_symlink(outside.path() / "shared", root_ / "public/shared");
    fs::create_symlink("style.css", root_ / "public/alias.css");
    const std::pair<std::string, std::string> files[] = {
        {"/logo.txt", "logo"}, {"/shared/deep/note.txt", "note"}, {"/alias.css", "body{}"}};

    const test::ProcessResult built = runHalvix({"build"}, root_);
    ASSERT_EQ(built.exitCode, 0) << built.out;
    EXPECT_EQ(
        loadJsonObjectFile(root_ / "build/halvix.build.json").asObject()->at("assets").toString(),
        "[/alias.css, /logo.txt, /shared/deep/note.txt, /style.css]");
    EXPECT_FALSE(fs::is_symlink(root_ / "build/public/shared"));
    for (const std::string command : {"start", "serve"}) {
        SCOPED_TRACE(command);
        const auto server = serve({command});
        for (const auto& [path, bytes] : files) {
            const std::string reply = test::exchange(port_, "GET " + path + " HTTP/1.0\r\n\r\n");
            EXPECT_EQ(statusOf(reply), "HTTP/1.1 200 OK") << path;
            EXPECT_EQ(test::bodyOf(reply), bytes) << path;
        }
        server->signal(SIGINT);
        EXPECT_EQ(server->waitForExit(), 0);
    }

    const std::string good = test::readFile(root_ / "build/halvix.build.json");
    const struct {
        std::string link;
        std::string target;
        std::string error;
    } refused[] = {
        {"public/gone.txt", "missing.txt",
         "Broken link in build input: public/gone.txt -> missing.txt"},
        {"public/shared/self", "self", "Broken link in build input: public/shared/self -> self"},
        {"public/up", "..", "Link loop in build input: public/up -> .."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.link);
        fs::create_symlink(c.target, root_ / c.link);
        const test::ProcessResult broken = runHalvix({"build"}, root_);
        EXPECT_EQ(broken.exitCode, 1);
        EXPECT_EQ(broken.out, "[ERROR] " + c.error + "\n");
        EXPECT_EQ(test::readFile(root_ / "build/halvix.build.json"), good);
        EXPECT_FALSE(fs::exists(root_ / ".build.partial"));
        fs::remove(root_ / c.link);
    }
}

// The four timings of a routed response in milliseconds: from the
// Server-Timing header, or from the request log's suffix.
std::array<double, 4> timingsInHeader(const std::string& reply) {
    std::array<double, 4> ms{-1, -1, -1, -1};
    const std::size_t at = reply.find("\r\nServer-Timing: ");
    if (at != std::string::npos) {
        (void)std::sscanf(reply.c_str() + at + 17,
                          "total;dur=%lf, route;dur=%lf, template;dur=%lf, db;dur=%lf", &ms[0],
                          &ms[1], &ms[2], &ms[3]);
    }
    return ms;
}

std::array<double, 4> timingsInLog(const std::string& log, const std::string& line) {
    std::array<double, 4> ms{-1, -1, -1, -1};
    const std::size_t at = log.find(line + " [");
    if (at != std::string::npos) {
        (void)std::sscanf(log.c_str() + at + line.size() + 2,
                          "%lfms total, %lfms route, %lfms templates, %lfms db]", &ms[0], &ms[1],
                          &ms[2], &ms[3]);
    }
    return ms;
}

// Documents of `start` carry the live-reload script; the endpoint it
// waits on answers JSON and stays out of the request log. A text a route
// returns for an API client (a CSRF token) stays as it is, so the client
// can send it back in a header.
TEST_F(Servers, StartAddsTheLiveReloadScriptToDocumentsOnly) {
    writeFile(root_ / "app/api.hvx", "route \"/api/csrf\" { return request.csrf() }\n"
                                     "route \"/api/ping\" method POST { return \"pong\" }\n");
    writeFile(root_ / "views/layout.hvx", "<html><body>[{{ content }}]</body></html>");
    config("{\"open_browser\": false}");
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    const std::string home = getBody(port_, "/");
    EXPECT_TRUE(home.starts_with("<html><body>[<h1>Home</h1>]<script>")) << home;
    EXPECT_TRUE(home.ends_with("</script></body></html>")) << home;
    EXPECT_EQ(getBody(port_, "/__halvix/reload?since=0"),
              "{\n  \"version\": 1,\n  \"failure\": null\n}\n");
    EXPECT_EQ(getBody(port_, "/style.css"), "body{}");
    ASSERT_TRUE(server->waitForOutput("[ROUTE] GET /style.css -> 200\n")) << server->output();
    EXPECT_EQ(server->output().find("__halvix"), std::string::npos) << server->output();

    const std::string token = test::exchange(port_, "GET /api/csrf HTTP/1.0\r\n\r\n");
    const std::string setCookie = headerOf(token, "Set-Cookie");
    const std::string csrf = test::bodyOf(token);
    EXPECT_EQ(csrf.find('<'), std::string::npos) << csrf;
    const std::string pong = test::exchange(
        port_, "POST /api/ping HTTP/1.0\r\nCookie: " + setCookie.substr(0, setCookie.find(';')) +
                   "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(statusOf(pong), "HTTP/1.1 200 OK") << pong;
    EXPECT_EQ(test::bodyOf(pong), "pong");
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// Whether a line of `output` starts with `text`.
bool hasLineStartingWith(const std::string& output, std::string_view text) {
    for (std::size_t start = 0; start < output.size();) {
        if (std::string_view(output).substr(start).starts_with(text)) return true;
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A route whose error message quotes the request: a line break in the
// query reaches the message, and the log line escapes it.
constexpr std::string_view kForgingRoute =
    "route \"/prop\" { return {a: 1}[request.query(\"k\")] }\n";
constexpr std::string_view kForgingRequest =
    "GET /prop?k=x%0d%0a%5BROUTE%5D%20GET%20/admin%20-%3E%20200 HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kEscapedMessage =
    "\nMessage: Object has no key 'x\\r\\n[ROUTE] GET /admin -> 200'.\n";

// Under `start` an answer without content gets no live-reload script (nor
// the body its route gave), and the kept connection's next response is
// read right after its head.
TEST_F(Servers, StartAddsNothingToAnAnswerWithoutContent) {
    writeFile(root_ / "app/main.hvx",
              "route \"/\" { return \"<body>home</body>\" }\n"
              "route \"/empty\" { return status(204, \"<body>HELLO</body>\") }\n" +
                  std::string(kForgingRoute));
    config("{\"open_browser\": false, \"keep_alive_timeout\": 10}");
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    Client client(port_);
    client.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string empty = client.receive();
    EXPECT_TRUE(empty.starts_with("HTTP/1.1 204 No Content\r\n")) << empty;
    EXPECT_EQ(headerOf(empty, "Content-Length"), "") << empty;
    EXPECT_TRUE(empty.ends_with("\r\n\r\n")) << empty;
    const std::string home = client.receive();
    EXPECT_TRUE(home.starts_with("HTTP/1.1 200 OK\r\n")) << home;
    EXPECT_TRUE(test::bodyOf(home).starts_with("<body>home<script>")) << home;
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// Under both servers, a line break a request put into a script's error
// message stays inside its log line.
TEST_F(Servers, TheRequestLogCannotBeForged) {
    writeFile(root_ / "app/main.hvx", std::string(kForgingRoute));
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    for (const char* command : {"start", "serve"}) {
        SCOPED_TRACE(command);
        const auto server = serve({command});
        ASSERT_TRUE(server->waitForOutput("[INFO] Mode: ")) << server->output();
        EXPECT_EQ(statusOf(test::exchange(port_, kForgingRequest)),
                  "HTTP/1.1 500 Internal Server Error");
        ASSERT_TRUE(server->waitForOutput(kEscapedMessage)) << server->output();
        EXPECT_FALSE(hasLineStartingWith(server->output(), "[ROUTE] GET /admin"))
            << server->output();
        server->signal(SIGINT);
        EXPECT_EQ(server->waitForExit(), 0);
    }
}

TEST_F(Servers, ServerTimingSaysWhatTheLogSays) {
    config("{\"open_browser\": false, \"live_reload\": false, \"performance_metrics\": true}");
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    const std::string reply = test::exchange(port_, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(server->waitForOutput("[ROUTE] GET / -> 200 [")) << server->output();
    ASSERT_TRUE(server->waitForOutput("ms db]\n")) << server->output();
    const std::array<double, 4> header = timingsInHeader(reply);
    const std::array<double, 4> logged = timingsInLog(server->output(), "[ROUTE] GET / -> 200");
    for (std::size_t i = 0; i < header.size(); ++i) {
        EXPECT_GE(header[i], 0.0) << reply;
        EXPECT_NEAR(header[i], logged[i], 0.0005) << reply << server->output();
    }
    EXPECT_GE(header[0], header[1]); // the route runs inside the request
    EXPECT_GE(header[1], header[2]); // and renders the page inside the route
    // Static files are not routes.
    EXPECT_EQ(test::exchange(port_, "GET /style.css HTTP/1.0\r\n\r\n").find("Server-Timing"),
              std::string::npos);
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// The configuration reaches the running server: each limit answers with
// its status, cookies carry what the settings say, sessions live as long as
// session_ttl says, and every state-changing method needs the CSRF token.
TEST_F(Servers, TheConfigurationReachesTheServer) {
    writeFile(root_ / "app/main.hvx",
              std::string(Gate::kRoute) +
                  "route \"/token\" { session.set(\"seen\", true)\nreturn request.csrf() }\n" +
                  "route \"/form\" { return request.csrf() }\n" +
                  "route \"/change\" method post { return \"post\" }\n"
                  "route \"/change\" method put { return \"put\" }\n"
                  "route \"/change\" method patch { return \"patch\" }\n"
                  "route \"/change\" method delete { return \"delete\" }\n");
    config("{\"open_browser\": false, \"live_reload\": false, \"max_body_size\": 16, "
           "\"secure_cookies\": true, \"session_ttl\": 120, \"sessions\": {\"driver\": "
           "\"sqlite\"}, \"worker_threads\": 1, \"max_queue_size\": 1, \"queue_timeout\": 1}");
    Gate gate(root_ / "storage/gate.sqlite");
    const auto server = serve({"start"});
    ASSERT_NE(port_, 0);

    const std::string token = test::exchange(port_, "GET /token HTTP/1.0\r\n\r\n");
    const std::string setCookie = headerOf(token, "Set-Cookie");
    EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    const std::string csrf = test::bodyOf(token);
    const std::string csrfCookie =
        headerOf(test::exchange(port_, "GET /form HTTP/1.0\r\n\r\n"), "Set-Cookie");
    EXPECT_TRUE(csrfCookie.starts_with("HALVIX_CSRF=")) << csrfCookie;
    EXPECT_NE(csrfCookie.find("; Secure"), std::string::npos) << csrfCookie;
    const std::int64_t expiresAt = std::stoll(test::queryText(
        root_ / "storage/sessions.sqlite", "SELECT expires_at FROM halvix_sessions"));
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    EXPECT_GT(expiresAt - now, 110'000); // about 120 s to live
    EXPECT_LE(expiresAt - now, 120'000);

    const auto send = [&](const std::string& method, const std::string& headers,
                          const std::string& body) {
        return test::exchange(
            port_, method + " /change HTTP/1.0\r\nCookie: " + cookie + "\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(send(method, "", "").starts_with("HTTP/1.1 403 ")) << "no token";
        EXPECT_TRUE(send(method, "X-CSRF-Token: wrong\r\n", "").starts_with("HTTP/1.1 403 "));
        const std::string allowed = send(method, "X-CSRF-Token: " + csrf + "\r\n", "");
        EXPECT_TRUE(allowed.starts_with("HTTP/1.1 200 ")) << allowed;
    }
    EXPECT_TRUE(send("POST", "X-CSRF-Token: " + csrf + "\r\n", std::string(17, 'x'))
                    .starts_with("HTTP/1.1 413 "));
    const std::string bigHead = test::exchange(
        port_, "GET /token HTTP/1.0\r\nX-Big: " + std::string(65'536, 'a') + "\r\n\r\n");
    EXPECT_TRUE(bigHead.starts_with("HTTP/1.1 400 ")) << bigHead.substr(0, 80);

    // One worker busy and one request waiting fill the queue: of two more
    // requests, the one that finds it full waits queue_timeout, then gets
    // 503; the other is answered once the worker is free.
    std::string slow;
    std::array<std::string, 2> waiting;
    std::thread first([&] { slow = test::exchange(port_, "GET /wait HTTP/1.0\r\n\r\n"); });
    ASSERT_TRUE(gate.waitUntilStarted());
    std::vector<std::thread> others;
    std::mutex replies;
    for (std::string& reply : waiting) {
        others.emplace_back([&] {
            std::string text = test::exchange(port_, "GET /token HTTP/1.0\r\n\r\n");
            const std::lock_guard lock(replies);
            reply = std::move(text);
        });
    }
    EXPECT_TRUE(test::eventually([&] {
        const std::lock_guard lock(replies);
        return !waiting[0].empty() || !waiting[1].empty();
    }));
    gate.open();
    first.join();
    for (std::thread& other : others) other.join();
    EXPECT_EQ(test::bodyOf(slow), "done");
    std::array<std::string, 2> statuses{waiting[0].substr(0, 12), waiting[1].substr(0, 12)};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::array<std::string, 2>{"HTTP/1.1 200", "HTTP/1.1 503"}));
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// A cut request whose end of input arrives under the same event as its
// last bytes (both wait while the server is stopped) is answered at once,
// not at the head's deadline.
TEST_F(Servers, ACutRequestIsAnsweredWhenItsEndComesWithItsLastBytes) {
    config("{\"open_browser\": false, \"live_reload\": false, \"header_timeout\": 60, "
           "\"keep_alive_timeout\": 60}");
    const auto server = serve({"start"});
    Client client(port_);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = client.receive();
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first; // kept, and now watched
    ASSERT_TRUE(server->stop());
    client.send("GET / HTTP/1.1\r\nHost");
    ::shutdown(client.socket().fd(), SHUT_WR);
    server->signal(SIGCONT);
    const std::string reply = client.receive();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    EXPECT_EQ(test::bodyOf(reply), "<h1>400 Bad Request</h1><p>Malformed HTTP request.</p>");
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0) << server->output();
}

TEST_F(Servers, StaticFilesAnswerLikeAWebServer) {
    std::string big(200'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    writeFile(root_ / "public/big.bin", big);
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    const auto get = [&](const std::string& path, const std::string& headers = "",
                         const std::string& method = "GET") {
        return test::exchange(port_,
                              method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    };
    const std::string first = get("/style.css");
    EXPECT_EQ(statusOf(first), "HTTP/1.1 200 OK");
    const std::string etag = headerOf(first, "ETag");
    const std::string modified = headerOf(first, "Last-Modified");
    ASSERT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << first;
    ASSERT_TRUE(modified.ends_with(" GMT")) << first;
    EXPECT_EQ(headerOf(first, "Cache-Control"), "no-cache");
    EXPECT_EQ(headerOf(first, "Accept-Ranges"), "bytes");

    const struct {
        std::string headers;
        std::string status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"If-None-Match: " + etag + "\r\n", "304 Not Modified", "", ""},
        {"If-None-Match: \"x\", W/" + etag + "\r\n", "304 Not Modified", "", ""},
        {"If-None-Match: *\r\n", "304 Not Modified", "", ""},
        {"If-None-Match: \"x\"\r\n", "200 OK", "body{}", ""},
        {"If-Modified-Since: " + modified + "\r\n", "304 Not Modified", "", ""},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", "200 OK", "body{}", ""},
        {"If-Modified-Since: yesterday\r\n", "200 OK", "body{}", ""},
        // The ETag decides when both are sent.
        {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n", "200 OK", "body{}", ""},
        {"Range: bytes=0-1\r\n", "206 Partial Content", "bo", "bytes 0-1/6"},
        {"Range: bytes=4-\r\n", "206 Partial Content", "{}", "bytes 4-5/6"},
        {"Range: bytes=-2\r\n", "206 Partial Content", "{}", "bytes 4-5/6"},
        {"Range: bytes=2-99\r\n", "206 Partial Content", "dy{}", "bytes 2-5/6"},
        {"Range: bytes=-99\r\n", "206 Partial Content", "body{}", "bytes 0-5/6"},
        {"Range: bytes=6-\r\n", "416 Range Not Satisfiable", "", "bytes */6"},
        {"Range: bytes=-0\r\n", "416 Range Not Satisfiable", "", "bytes */6"},
        {"Range: bytes=0-1,3-4\r\n", "200 OK", "body{}", ""},
        {"Range: bytes=3-1\r\n", "200 OK", "body{}", ""},
        {"Range: lines=1-2\r\n", "200 OK", "body{}", ""},
        {"If-Range: \"x\"\r\nRange: bytes=0-1\r\n", "200 OK", "body{}", ""},
        {"If-Range: " + etag + "\r\nRange: bytes=0-1\r\n", "206 Partial Content", "bo",
         "bytes 0-1/6"},
        {"If-Range: " + modified + "\r\nRange: bytes=0-1\r\n", "206 Partial Content", "bo",
         "bytes 0-1/6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string reply = get("/style.css", c.headers);
        EXPECT_EQ(statusOf(reply), "HTTP/1.1 " + c.status);
        EXPECT_EQ(test::bodyOf(reply), c.body);
        EXPECT_EQ(headerOf(reply, "Content-Range"), c.contentRange);
        EXPECT_EQ(headerOf(reply, "ETag"), etag);
        EXPECT_EQ(headerOf(reply, "Content-Length"),
                  c.status.starts_with("304") ? "" : std::to_string(c.body.size()));
    }

    // HEAD says what GET would send, without the body.
    const std::string head = get("/style.css", "", "HEAD");
    EXPECT_EQ(statusOf(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerOf(head, "Content-Length"), "6");
    EXPECT_EQ(test::bodyOf(head), "");

    // A large file is sent from the file, whole or in part.
    const std::string whole = get("/big.bin");
    EXPECT_EQ(headerOf(whole, "Content-Length"), "200000");
    EXPECT_TRUE(test::bodyOf(whole) == big);
    const std::string part = get("/big.bin", "Range: bytes=100000-199998\r\n");
    EXPECT_EQ(headerOf(part, "Content-Range"), "bytes 100000-199998/200000");
    EXPECT_TRUE(test::bodyOf(part) == big.substr(100000, 99999));
    const std::string bigHead = get("/big.bin", "", "HEAD");
    EXPECT_EQ(headerOf(bigHead, "Content-Length"), "200000");
    EXPECT_EQ(test::bodyOf(bigHead), "");

    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

TEST_F(Servers, ServeRunsTheBuildInProductionMode) {
    const test::ProcessResult unbuilt = runHalvix({"serve"}, root_);
    EXPECT_EQ(unbuilt.exitCode, 1);
    EXPECT_NE(unbuilt.out.find("[ERROR] Expected build output directory at: " +
                               (root_ / "build").string() + "\n"),
              std::string::npos);

    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    // The copy's env is forced to production whatever it says.
    writeFile(root_ / "build/halvix.config.json", "{\"env\": \"dev\", \"static_max_age\": 60}");
    const auto server = serve({"serve"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Mode: production\n")) << server->output();
    EXPECT_NE(server->output().find("[ROUTE] Serving GET /\n"), std::string::npos);
    const std::string home = test::exchange(port_, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::bodyOf(home), "[<h1>Home</h1>]");
    // Production keeps its timings to itself unless performance_metrics.
    EXPECT_EQ(home.find("Server-Timing"), std::string::npos) << home;
    EXPECT_EQ(headerOf(test::exchange(port_, "GET /style.css HTTP/1.0\r\n\r\n"), "Cache-Control"),
              "public, max-age=60, must-revalidate");
    // Not a language error, so it reaches the page as it is.
    // Production tells a visitor nothing of the internals; the log line
    // carries the same reference and the whole report.
    const std::string page = getBody(port_, "/missing-view");
    const std::size_t at = page.find("<p>Reference: ");
    ASSERT_NE(at, std::string::npos) << page;
    const std::string reference = page.substr(at + 14, 8);
    EXPECT_EQ(page.find("never.hvx"), std::string::npos);
    ASSERT_TRUE(
        server->waitForOutput("[ERROR] Request failed: GET /missing-view -> 500\n"
                              "Reference: " +
                              reference +
                              "\n[ERROR] Route: /missing-view\n"
                              "File: build/app/main.hvx:2:48\nMessage: Template '" +
                              (root_ / "build/views/never.hvx").string() +
                              "' was not precompiled.\nRequest: GET /missing-view HTTP/1.1\n"))
        << server->output();
    expectPortTaken("serve");
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// The documented variables reach serve and migrate; the command line still
// wins over them, and no secret reaches the log.
TEST_F(Servers, ServeAndMigrateReadTheEnvironment) {
    writeFile(root_ / "app/config.hvx",
              "route \"/config\" { return config.host + \" \" + config.database.url }\n");
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    const std::string url = "postgresql://notes:secret@127.0.0.1:1/notes";
    const test::ScopedEnvironmentVariable database("DATABASE_URL", url);
    const test::ScopedEnvironmentVariable host("HALVIX_HOST", "127.0.0.1");
    const test::ScopedEnvironmentVariable port("HALVIX_PORT", "eighty");

    const test::ProcessResult badPort = runHalvix({"serve"}, root_);
    EXPECT_EQ(badPort.exitCode, 1);
    EXPECT_NE(badPort.out.find("[ERROR] Environment variable 'HALVIX_PORT' must be an integer.\n"),
              std::string::npos)
        << badPort.out;

    const auto server = serve({"serve"});
    ASSERT_NE(port_, 0);
    EXPECT_EQ(getBody(port_, "/config"), "127.0.0.1 " + url);
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
    EXPECT_EQ(server->output().find("secret"), std::string::npos) << server->output();

    const test::ProcessResult migrate = runHalvix({"migrate"}, root_);
    EXPECT_EQ(migrate.exitCode, 1);
    EXPECT_NE(migrate.out.find("[ERROR] Unable to connect to PostgreSQL database "
                               "'postgresql://notes:***@127.0.0.1:1/notes'"),
              std::string::npos)
        << migrate.out;
    EXPECT_EQ(migrate.out.find("secret"), std::string::npos) << migrate.out;
}

// Both read the build's copy, and say so when the project's file changed
// since the build.
TEST_F(Servers, ServeAndMigrateWarnOfAnOlderBuildConfiguration) {
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    const std::string warning =
        "[WARN] build/halvix.config.json differs from halvix.config.json; using "
        "build/halvix.config.json (run halvix build to bring the change in)\n";
    const auto unchanged = serve({"serve"});
    bool stopping = false;
    EXPECT_EQ(unchanged->interruptServer(stopping), 0) << unchanged->output();
    // No stale-copy warning (run as root, the server gives one of its own).
    EXPECT_EQ(unchanged->output().find(warning), std::string::npos) << unchanged->output();

    config(R"({"open_browser": false, "live_reload": false, "database": "storage/other.sqlite"})");
    const test::ProcessResult migrate = runHalvix({"migrate"}, root_);
    EXPECT_EQ(migrate.exitCode, 0);
    EXPECT_NE(migrate.out.find(warning + "[OK] MIGRATIONS COMPLETE\n[INFO] Database: " +
                               (root_ / "storage/app.sqlite").string() + "\n"),
              std::string::npos)
        << migrate.out;
    const auto server = serve({"serve"});
    EXPECT_NE(server->output().find(warning), std::string::npos) << server->output();
    server->signal(SIGINT);
    EXPECT_EQ(server->waitForExit(), 0);
}

// A copy is never more open than its source: a 0600 configuration with its
// secrets stays 0600 in the build.
TEST_F(Servers, BuildNeverWidensAFilesPermissions) {
    writeFile(root_ / "public/private.txt", "staff only");
    const struct {
        fs::path source, copy;
        fs::perms mode;
    } cases[] = {
        {root_ / "halvix.config.json", root_ / "build/halvix.config.json",
         fs::perms::owner_read | fs::perms::owner_write},
        {root_ / "public/private.txt", root_ / "build/public/private.txt",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {root_ / "views/index.hvx", root_ / "build/views/index.hvx", fs::perms::owner_read},
    };
    for (const auto& c : cases) fs::permissions(c.source, c.mode);
    const test::ProcessResult built = runHalvix({"build"}, root_);
    ASSERT_EQ(built.exitCode, 0) << built.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy.string());
        const fs::perms copied = fs::status(c.copy).permissions();
        EXPECT_EQ(copied & ~c.mode, fs::perms::none);
        EXPECT_EQ(copied & fs::perms::owner_read, fs::perms::owner_read);
    }
    EXPECT_EQ(fs::status(root_ / "build/halvix.config.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
} // namespace halvix
