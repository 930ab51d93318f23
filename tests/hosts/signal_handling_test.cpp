// What `halvix start` and `serve` do on SIGHUP, and the warning they give
// when run as root: the real binary in a temporary project, a free port on
// 127.0.0.1, every wait bounded.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/repeating.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::getBody;
using test::runHalvix;
using test::writeFile;

constexpr std::string_view kRootWarning =
    "[WARN] Running as root: a script error or a hostile request could reach the whole system; "
    "run Halvix as an unprivileged user.\n";

class SignalHandling : public ::testing::Test {
protected:
    SignalHandling() {
        route("first");
        fs::create_directories(root_ / "views");
        fs::create_directories(root_ / "public");
        writeFile(root_ / "halvix.config.json",
                  "{\"open_browser\": false, \"live_reload\": false}");
    }

    void route(const std::string& body) {
        writeFile(root_ / "app/main.hvx", "route \"/\" { return \"" + body + "\" }\n");
    }

    std::unique_ptr<test::RunningProcess> serve(std::vector<std::string> args, int inputFd = -1) {
        test::ServingHalvix serving = test::serveHalvix(std::move(args), root_, inputFd);
        port_ = serving.port;
        EXPECT_NE(port_, 0) << serving.process->output();
        return std::move(serving.process);
    }

    static void expectStopsCleanly(test::RunningProcess& server) {
        bool stopping = false;
        EXPECT_EQ(server.interruptServer(stopping), 0) << server.output();
        EXPECT_TRUE(stopping) << server.output();
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::uint16_t port_ = 0;
};

TEST_F(SignalHandling, ServeSwapsInANewBuildAndKeepsTheOldOneWhenTheNewOneIsBroken) {
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    const auto server = serve({"serve"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Mode: production\n")) << server->output();
    EXPECT_EQ(getBody(port_, "/"), "first");

    route("second");
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    server->signal(SIGHUP);
    ASSERT_TRUE(server->waitForOutput("[Halvix] Reloading built app (SIGHUP)...\n"))
        << server->output();
    ASSERT_TRUE(server->waitForOutput("[OK] Reload complete\n")) << server->output();
    EXPECT_TRUE(test::eventually([&] { return getBody(port_, "/") == "second"; }))
        << server->output();

    // A build broken by hand, since `halvix build` refuses to write one.
    writeFile(root_ / "build/app/main.hvx", "route \"/\" { return = }\n");
    server->signal(SIGHUP);
    ASSERT_TRUE(server->waitForOutput(
        "[ERROR] Reload failed, still serving the previous build: build/app/main.hvx:1:20: "))
        << server->output();
    EXPECT_EQ(getBody(port_, "/"), "second");
    expectStopsCleanly(*server);
}

// Times `line` appears in the server's output, reading it until there are
// `count` (at most ten seconds).
bool waitForOccurrences(test::RunningProcess& server, std::string_view line, std::size_t count) {
    const auto occurrences = [&] {
        std::size_t found = 0;
        for (std::size_t at = 0; (at = server.output().find(line, at)) != std::string::npos;
             at += line.size()) {
            ++found;
        }
        return found;
    };
    return test::eventually([&] { return server.readSome(10ms) && occurrences() >= count; });
}

// Clients that keep asking for "/" until told to stop, some on a connection
// of their own per request and one on a kept connection (made again when
// the server closes it), counting every answer that is not a 200.
class Asking {
public:
    explicit Asking(std::uint16_t port)
        : port_(port),
          clients_(
              5, [this](int client) { return client == 0 ? askOnKept() : askOnNew(); }, 100000) {}

    void finish() { clients_.stop(); }
    [[nodiscard]] int answered() const { return answered_; }
    [[nodiscard]] int failed() const { return failed_; }

private:
    bool askOnNew() {
        try {
            count(test::statusOf(
                test::exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
        } catch (const std::runtime_error&) {
            count("refused");
        }
        return true;
    }
    // Only the one client thread uses `kept_`.
    bool askOnKept() {
        if (!kept_) kept_ = std::make_unique<test::Client>(port_);
        if (!kept_->connected()) {
            count("refused");
            kept_.reset();
            return true;
        }
        kept_->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string reply = kept_->receive();
        count(test::statusOf(reply));
        if (reply.find("Connection: close") != std::string::npos) kept_.reset();
        return true;
    }
    void count(const std::string& status) { ++(status == "HTTP/1.1 200 OK" ? answered_ : failed_); }

    std::uint16_t port_;
    std::unique_ptr<test::Client> kept_;
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    test::Repeating clients_;
};

// The new build takes the port over from the old one: no connection is
// refused and no request lost, one kept open across the reload included,
// while the old one gives an idle kept connection (a browser's) its second
// to send a request.
TEST_F(SignalHandling, ServeReloadsUnderLoadWithoutRefusingAConnection) {
    writeFile(root_ / "halvix.config.json",
              R"({"open_browser": false, "live_reload": false, "keep_alive_timeout": 5})");
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    const auto server = serve({"serve"});
    Asking asking(port_);
    constexpr std::size_t kReloads = 3;
    for (std::size_t reload = 1; reload <= kReloads; ++reload) {
        test::Client idle(port_);
        idle.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_EQ(test::statusOf(idle.receive()), "HTTP/1.1 200 OK");
        const int before = asking.answered();
        ASSERT_TRUE(test::eventually([&] {
            (void)server->readSome(1ms);
            return asking.answered() >= before + 50;
        }));
        server->signal(SIGHUP);
        ASSERT_TRUE(waitForOccurrences(*server, "[OK] Reload complete\n", reload))
            << server->output();
    }
    asking.finish();
    EXPECT_EQ(asking.failed(), 0);
    expectStopsCleanly(*server);
}

TEST_F(SignalHandling, StartReloadsAsTheRKeyDoes) {
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    // No file changes, so the watcher cannot be the one reloading. Sent
    // again while unanswered, as in expectStopsCleanly.
    bool reloading = false;
    for (int attempt = 0; attempt < 5 && !reloading; ++attempt) {
        server->signal(SIGHUP);
        reloading = server->waitForOutput("[INFO] Reload reason: reload signal (SIGHUP)\n", 2s);
    }
    ASSERT_TRUE(reloading) << server->output();
    ASSERT_TRUE(server->waitForOutput("[OK] Reload complete\n")) << server->output();
    EXPECT_EQ(getBody(port_, "/"), "first");
    expectStopsCleanly(*server);
}

// SIGHUP no longer ends it, so a terminal that goes away has to.
TEST_F(SignalHandling, StartStopsWhenItsTerminalCloses) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    // The server must not hold the other end open itself.
    ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    const auto server = serve({"start"}, terminal);
    ::close(terminal);
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    ::close(master);
    EXPECT_EQ(server->waitForExit(), 0) << server->output();
    EXPECT_NE(server->output().find("[Halvix] Server stopped\n"), std::string::npos);
}

// The warning shows exactly when the tests themselves run as root.
TEST_F(SignalHandling, BothServersWarnWhenRunAsRoot) {
    ASSERT_EQ(runHalvix({"build"}, root_).exitCode, 0);
    const bool root = ::geteuid() == 0;
    for (const std::string command : {"start", "serve"}) {
        SCOPED_TRACE(command);
        const auto server = serve({command});
        ASSERT_TRUE(server->waitForOutput("[Halvix] Running at: ")) << server->output();
        EXPECT_EQ(server->output().find(kRootWarning) != std::string::npos, root)
            << server->output();
        expectStopsCleanly(*server);
    }
}

} // namespace
} // namespace halvix
