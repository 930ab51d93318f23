// One instance behind nginx stopped with SIGTERM and started again, over
// and over, while clients post through nginx to it and to a second instance
// that stays up: every post nginx sends is answered, and every answered
// post wrote its row, once. Run with nginx keeping connections to the
// instances open between requests and with a connection per request.
#include "support/balancer.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/repeating.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <mutex>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::writeFile;

constexpr int kStops = 20;
constexpr int kClients = 16;
constexpr int kMaxPostsPerClient = 20000;
// Posts the restarted instance answers before it is stopped again, so that
// every stop finds it under load.
constexpr int kAnsweredBetweenStops = 40;

constexpr std::string_view kApplication = R"(const db = sqlite.open("storage/app.sqlite")

route "/token" { return request.csrf() }
route "/items" method POST {
  return db.scalar("INSERT INTO items (client) VALUES (?) RETURNING id", [request.form("client")])
}
route "/items/count" { return db.scalar("SELECT count(*) FROM items") }
)";

// Clients posting through the balancer until told to stop, counting what
// comes back and keeping the first failures for the report.
class Posting {
public:
    Posting(const test::Visitor& visitor, std::string watched)
        : watched_(std::move(watched)),
          clients_(
              kClients, [this, &visitor](int client) { return post(visitor, client); },
              kMaxPostsPerClient) {}

    void finish() { clients_.stop(); }
    [[nodiscard]] int answeredByWatched() const { return answeredByWatched_; }
    [[nodiscard]] int succeeded() const { return succeeded_; }
    [[nodiscard]] int sent() const { return sent_; }
    [[nodiscard]] std::string failures() {
        const std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    bool post(const test::Visitor& visitor, int client) {
        ++sent_;
        const test::Reply reply = visitor.post("/items", "client=" + std::to_string(client));
        if (reply.status == 200) {
            ++succeeded_;
            if (reply.upstream == watched_) ++answeredByWatched_;
            return true;
        }
        const std::lock_guard lock(mutex_);
        if (failures_.size() < 2000) {
            failures_ += std::to_string(reply.status) + " from " + reply.upstream + ": " +
                         reply.body.substr(0, 200) + "\n";
        }
        return true;
    }

    std::string watched_;
    std::atomic<int> sent_{0};
    std::atomic<int> succeeded_{0};
    std::atomic<int> answeredByWatched_{0};
    std::mutex mutex_;
    std::string failures_;
    // Last, so that the clients stop before what they count goes.
    test::Repeating clients_;
};

std::unique_ptr<test::RunningProcess> serveOn(const fs::path& root, std::uint16_t port) {
    test::ServingHalvix serving =
        test::serveHalvix({"serve", "--port", std::to_string(port)}, root);
    if (serving.port == 0) {
        ADD_FAILURE() << "no instance on port " << port << ": " << serving.process->output();
        return nullptr;
    }
    return std::move(serving.process);
}

class StopBehindNginx : public testing::TestWithParam<bool> {};

TEST_P(StopBehindNginx, EveryPostSentIsAnsweredAndWrittenOnce) {
    test::TempDir dir;
    const fs::path root = dir.path() / "project";
    writeFile(root / "app/main.hvx", kApplication);
    writeFile(root / "migrations/001_items.sql",
              "CREATE TABLE items (id INTEGER PRIMARY KEY, client TEXT NOT NULL);\n");
    fs::create_directories(root / "views");
    writeFile(root / "halvix.config.json",
              R"({"secret_key": "stop test secret of 32 bytes ++++", "keep_alive_timeout": 75,
                  "worker_threads": 4})");
    for (const std::string command : {"migrate", "build"}) {
        const test::ProcessResult result = test::runHalvix({command}, root);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }
    // Each instance has a database of its own: writers of one SQLite file
    // in two processes would wait on each other, not on the stop.
    const fs::path steadyRoot = dir.path() / "steady";
    fs::copy(root, steadyRoot, fs::copy_options::recursive);
    const std::uint16_t stoppedPort = test::freePort();
    std::unique_ptr<test::RunningProcess> stopped = serveOn(root, stoppedPort);
    test::ServingHalvix steady = test::serveHalvix({"serve"}, steadyRoot);
    ASSERT_TRUE(stopped && steady.port != 0) << steady.process->output();
    // max_fails=0: a restarted instance takes its share again at once, so
    // every stop finds requests on their way to it.
    test::Nginx nginx(dir.path() / "nginx", {stoppedPort, steady.port},
                      {.maxFails = 0, .upstreamKeepAlive = GetParam()});

    test::Visitor visitor(nginx.port());
    const test::Reply token = visitor.get("/token");
    ASSERT_EQ(token.status, 200) << nginx.errorLog();
    visitor.remember(token);
    visitor.setToken(token.body);

    // Its log is read meanwhile: nothing else does, and a full pipe would
    // hold its requests.
    const test::Repeating steadyLog(
        1, [&](int) { return steady.process->readSome(50ms); }, INT_MAX);
    Posting posting(visitor, "127.0.0.1:" + std::to_string(stoppedPort));
    const auto report = [&] { return posting.failures() + "\nnginx:\n" + nginx.errorLog(); };
    for (int stop = 0; stop < kStops && stopped; ++stop) {
        const int before = posting.answeredByWatched();
        ASSERT_TRUE(test::eventually(
            [&] { return posting.answeredByWatched() >= before + kAnsweredBetweenStops; }, 20s))
            << "stop " << stop << ": the instance took no load\n"
            << report();
        stopped->signal(SIGTERM);
        ASSERT_EQ(stopped->waitForExit(20s), 0) << stopped->output();
        stopped = serveOn(root, stoppedPort);
    }
    posting.finish();

    EXPECT_EQ(posting.succeeded(), posting.sent()) << report();
    const auto rows = [](std::uint16_t port) {
        return std::stoi(test::getBody(port, "/items/count"));
    };
    EXPECT_EQ(rows(stoppedPort) + rows(steady.port), posting.succeeded());
}

INSTANTIATE_TEST_SUITE_P(UpstreamConnections, StopBehindNginx, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "KeptOpen" : "OnePerRequest";
                         });

} // namespace
} // namespace halvix
