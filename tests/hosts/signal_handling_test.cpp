// What `halvix start` and `serve` do on SIGHUP, and the warning they give
// when run as root: the real binary in a temporary project, a free port on
// 127.0.0.1, every wait bounded.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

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
        server.signal(SIGINT);
        EXPECT_EQ(server.waitForExit(), 0) << server.output();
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

TEST_F(SignalHandling, StartReloadsAsTheRKeyDoes) {
    const auto server = serve({"start"});
    ASSERT_TRUE(server->waitForOutput("[INFO] Press Q to quit\n")) << server->output();
    // No file changes, so the watcher cannot be the one reloading.
    server->signal(SIGHUP);
    ASSERT_TRUE(server->waitForOutput("[INFO] Reload reason: reload signal (SIGHUP)\n"))
        << server->output();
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
