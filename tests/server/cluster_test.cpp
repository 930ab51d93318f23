// Three `halvix serve` instances of one project behind nginx, with sessions
// in Redis and data in PostgreSQL, as docs/deploy.md sets them up (nginx's
// settings included); every server is a child process of the test on
// loopback ports.
#include "support/balancer.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::Visitor;
using test::writeFile;

constexpr int kInstances = 3;
constexpr int kClients = 3;
constexpr int kStopClients = 16;
// Every instance signs CSRF cookies with it, so a token one gave another
// accepts.
constexpr std::string_view kSecretKey = "cluster test secret of 32 bytes+";

constexpr std::string_view kApplication = R"(const db = postgres.open(config.database.url)

route "/health" { return "ok" }
route "/token" { return request.csrf() }
route "/login" method POST {
  session.regenerate()
  session.set("user", request.form("name"))
  return "welcome"
}
route "/me" { return session.get("user") }
route "/items" method POST {
  let row = [request.form("client"), int(request.form("n"))]
  return db.scalar("INSERT INTO items (client, n) VALUES (?, ?) RETURNING id", row)
}
route "/items/count" { return db.scalar("SELECT count(*) FROM items") }
)";

constexpr std::string_view kMigration =
    "CREATE TABLE items (id SERIAL PRIMARY KEY, client TEXT NOT NULL, n INTEGER NOT NULL);\n";

// Inserts `count` rows as each of `clients` clients at once; the status of
// every request, counted as they come back.
struct Load {
    std::atomic<int> done{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> clients;

    Load(const Visitor& visitor, int clientCount, int count, int round) {
        for (int client = 0; client < clientCount; ++client) {
            clients.emplace_back([this, &visitor, count, round, client] {
                for (int n = 0; n < count; ++n) {
                    const Reply reply = visitor.post("/items", "client=r" + std::to_string(round) +
                                                                   "c" + std::to_string(client) +
                                                                   "&n=" + std::to_string(n));
                    if (reply.status == 200) ++succeeded;
                    ++done;
                }
            });
        }
    }
    void finish() {
        for (std::thread& client : clients) client.join();
    }
};

TEST(Cluster, ThreeInstancesBehindNginxShareSessionsAndData) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const test::PostgresServer postgres(dir.path());
    const fs::path root = dir.path() / "project";
    writeFile(root / "app/main.hvx", kApplication);
    writeFile(root / "migrations/001_items.sql", kMigration);
    fs::create_directories(root / "views");
    writeFile(root / "halvix.config.json",
              "{\"database\": {\"url\": \"" + postgres.url() +
                  "\"}, \"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() +
                  "\"}, \"secret_key\": \"" + std::string(kSecretKey) +
                  "\", \"worker_threads\": 4}");
    for (const std::string command : {"migrate", "build"}) {
        const test::ProcessResult result = test::runHalvix({command}, root);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }

    std::vector<std::uint16_t> ports;
    std::vector<std::unique_ptr<test::RunningProcess>> instances;
    for (int i = 0; i < kInstances; ++i) {
        test::ServingHalvix serving = test::serveHalvix({"serve"}, root);
        ASSERT_NE(serving.port, 0) << serving.process->output();
        ports.push_back(serving.port);
        instances.push_back(std::move(serving.process));
    }
    test::Nginx nginx(dir.path() / "nginx", ports);
    const std::uint16_t balancer = nginx.port();

    // Logged in through one instance, known to all, in turn: no stickiness.
    Visitor visitor(balancer);
    const Reply token = visitor.get("/token");
    ASSERT_EQ(token.status, 200) << nginx.errorLog();
    visitor.remember(token);
    visitor.setToken(token.body);
    const Reply login = visitor.post("/login", "name=ada");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.upstream, token.upstream);
    visitor.remember(login);
    // The log-in replaced the token; the new one is the session's.
    const Reply renewed = visitor.get("/token");
    ASSERT_EQ(renewed.status, 200);
    visitor.setToken(renewed.body);
    std::set<std::string> answeredBy;
    for (int i = 0; i < 2 * kInstances; ++i) {
        const Reply me = visitor.get("/me");
        EXPECT_EQ(me.body, "ada");
        answeredBy.insert(me.upstream);
    }
    EXPECT_EQ(answeredBy.size(), static_cast<std::size_t>(kInstances));

    // 3 x 200 inserts at once: every one lands exactly once.
    Load first(visitor, kClients, 200, 1);
    first.finish();
    EXPECT_EQ(first.succeeded, kClients * 200);
    EXPECT_EQ(visitor.get("/items/count").body, std::to_string(kClients * 200));

    // One instance stops mid-load: nginx sends what it refuses to the others,
    // the requests it had are answered, and the visitor stays logged in.
    // More clients at once, so that the stop finds requests at every stage.
    Load second(visitor, kStopClients, 30, 2);
    ASSERT_TRUE(test::eventually([&] { return second.done >= 60; }, 60s));
    instances[1]->signal(SIGTERM);
    EXPECT_EQ(instances[1]->waitForExit(30s), 0) << instances[1]->output();
    second.finish();
    EXPECT_EQ(second.succeeded, kStopClients * 30) << nginx.errorLog();
    EXPECT_EQ(visitor.get("/items/count").body, std::to_string(kClients * 200 + kStopClients * 30));
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(visitor.get("/me").body, "ada");

    // Redis goes away: what needs a session gets the instances' 503, which
    // benches no instance, so the pages that need none keep working.
    redis.stop();
    const Visitor stranger(balancer);
    for (int i = 0; i < 4 * kInstances; ++i) {
        EXPECT_EQ(visitor.get("/me").status, 503);
        EXPECT_EQ(stranger.get("/health").status, 200) << nginx.errorLog();
    }

    EXPECT_EQ(nginx.stop(), 0);
    for (const int i : {0, 2}) {
        instances[i]->signal(SIGTERM);
        EXPECT_EQ(instances[i]->waitForExit(30s), 0) << instances[i]->output();
    }
}

} // namespace
} // namespace halvix
