// Sessions in Redis and data in PostgreSQL through the real binary: what
// several instances of one application share, with servers the tests start
// for themselves on loopback.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::runHalvix;
using test::startHalvix;
using test::writeFile;

std::string cookieOf(const std::string& reply) {
    const std::size_t at = reply.find("HALVIX_SESSION=");
    return at == std::string::npos ? "" : reply.substr(at, 15 + 32);
}

std::string get(std::uint16_t port, const std::string& path, const std::string& cookie = "") {
    return test::exchange(port, "GET " + path + " HTTP/1.0\r\n" +
                                    (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
}

// A project under `halvix start` on a port of its own, with `settings` as
// its configuration.
class Instance {
public:
    Instance(const fs::path& root, const std::string& settings) {
        fs::create_directories(root / "views");
        writeFile(root / "halvix.config.json",
                  "{\"open_browser\": false, \"live_reload\": false, " + settings + "}");
        serving_ = test::serveHalvix({"start"}, root);
    }
    [[nodiscard]] bool ready() const { return serving_.port != 0; }
    [[nodiscard]] std::uint16_t port() const { return serving_.port; }
    [[nodiscard]] test::RunningProcess& process() { return *serving_.process; }

private:
    test::ServingHalvix serving_;
};

// A visitor known to one instance is known to the next; with Redis down,
// requests that need the session fail with 503 and say why in the log,
// and requests that do not still answer.
TEST(SharedState, InstancesShareRedisSessionsAndFailClearlyWithoutThem) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    for (const fs::path& root : {first, second}) {
        writeFile(root / "app/main.hvx",
                  "route \"/login\" { session.set(\"user\", \"ada\")\nreturn \"in\" }\n"
                  "route \"/whoami\" { return session.get(\"user\") }\n"
                  "route \"/plain\" { return \"plain\" }\n");
    }
    const std::string settings =
        "\"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() + "\"}";
    Instance a(first, settings);
    Instance b(second, settings);
    ASSERT_TRUE(a.ready()) << a.process().output();
    ASSERT_TRUE(b.ready()) << b.process().output();

    const std::string cookie = cookieOf(get(a.port(), "/login"));
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(test::bodyOf(get(b.port(), "/whoami", cookie)), "ada");
    EXPECT_EQ(test::bodyOf(get(b.port(), "/whoami")), "");

    redis.stop();
    const std::string failed = get(a.port(), "/whoami", cookie);
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 503 ")) << failed;
    EXPECT_EQ(failed.find("Redis"), std::string::npos) << failed; // the reason stays in the log
    EXPECT_TRUE(get(b.port(), "/login").starts_with("HTTP/1.1 503 "));
    EXPECT_EQ(test::bodyOf(get(a.port(), "/plain")), "plain");
    EXPECT_TRUE(a.process().waitForOutput("[ERROR] Request failed: GET /whoami -> 503\n"))
        << a.process().output();
    EXPECT_TRUE(a.process().waitForOutput(
        "Session store unavailable: Redis at 127.0.0.1:" + std::to_string(redis.port()) + ": "))
        << a.process().output();
    for (Instance* instance : {&a, &b}) {
        instance->process().signal(SIGINT);
        EXPECT_EQ(instance->process().waitForExit(), 0);
    }
}

// A hung Redis holds up only the first request that needs it: the next
// ones fail at once for a pause, a request that touches no session answers
// throughout, and once Redis answers again, or comes back from a restart
// that broke every pooled connection, requests succeed at once.
TEST(SharedState, AHungOrRestartedRedisHoldsUpNoMoreThanOneRequest) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const fs::path root = dir.path() / "app";
    writeFile(root / "app/main.hvx",
              "route \"/login\" { session.set(\"user\", \"ada\")\nreturn \"in\" }\n"
              "route \"/whoami\" { return session.get(\"user\") }\n"
              "route \"/plain\" { return \"plain\" }\n"
              "route \"/note\" method post { return \"noted\" }\n");
    Instance app(root, "\"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() + "\"}");
    ASSERT_TRUE(app.ready()) << app.process().output();
    const std::string cookie = cookieOf(get(app.port(), "/login"));
    ASSERT_FALSE(cookie.empty());

    redis.pause();
    EXPECT_EQ(test::bodyOf(get(app.port(), "/plain", cookie)), "plain");
    EXPECT_TRUE(get(app.port(), "/whoami", cookie).starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(app.process().waitForOutput("no answer within 2 s\n")) << app.process().output();
    // Within the pause: no wait for the time-out, nor for the CSRF check.
    EXPECT_TRUE(get(app.port(), "/whoami", cookie).starts_with("HTTP/1.1 503 "));
    const std::string note = test::exchange(app.port(), "POST /note HTTP/1.0\r\nCookie: " + cookie +
                                                            "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(note.starts_with("HTTP/1.1 503 ")) << note;
    EXPECT_TRUE(app.process().waitForOutput(
        "no answer within 2 s (requests fail at once for 1000 ms after such a failure)\n"))
        << app.process().output();
    EXPECT_EQ(test::bodyOf(get(app.port(), "/plain", cookie)), "plain");

    redis.resume();
    EXPECT_TRUE(eventually(
        [&] { return test::bodyOf(get(app.port(), "/whoami", cookie)) == "ada"; }, 10s, 20ms));

    redis.restart();
    const std::string first = get(app.port(), "/login");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first << app.process().output();
    app.process().signal(SIGINT);
    EXPECT_EQ(app.process().waitForExit(), 0);
}

// `halvix migrate` applies each file in a transaction of its own to the
// configured PostgreSQL database, which routes then query.
TEST(SharedState, MigratesAndServesAPostgresDatabase) {
    test::TempDir dir;
    const test::PostgresServer postgres(dir.path());
    const fs::path root = dir.path() / "app";
    writeFile(root / "migrations/001_notes.sql",
              "BEGIN TRANSACTION;\nCREATE TABLE notes (id SERIAL PRIMARY KEY, body TEXT NOT NULL);"
              "\nCOMMIT;\n");
    writeFile(root / "migrations/002_seed.sql", "INSERT INTO notes (body) VALUES ('first');");
    writeFile(root / "app/main.hvx",
              "const db = postgres.open(config.database.url)\n"
              "route \"/notes/:id\" { return db.query(\"SELECT id, body FROM notes WHERE id = ?\", "
              "[int(params.id)]) }\n");
    const std::string settings = "\"database\": {\"url\": \"" + postgres.url() + "\"}";
    writeFile(root / "halvix.config.json", "{" + settings + "}");

    const test::ProcessResult migrated = runHalvix({"migrate"}, root);
    EXPECT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
    EXPECT_NE(migrated.out.find("[INFO] Database: postgresql://halvix:***@127.0.0.1:"),
              std::string::npos)
        << migrated.out;
    EXPECT_EQ(migrated.out.find("halvix-test"), std::string::npos) << migrated.out;
    EXPECT_NE(migrated.out.find("[BUILD] Applied: 2\n"), std::string::npos) << migrated.out;

    // A failing file leaves neither its changes nor its record.
    writeFile(root / "migrations/003_broken.sql",
              "CREATE TABLE tags (id INTEGER);\nINSERT INTO missing VALUES (1);");
    const test::ProcessResult broken = runHalvix({"migrate"}, root);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.out.find("Migration '003_broken.sql' failed: relation \"missing\" does not "
                              "exist"),
              std::string::npos)
        << broken.out;
    // Two runs at once (instances that migrate as they start) take turns.
    writeFile(root / "migrations/003_broken.sql", "CREATE TABLE tags (id INTEGER);");
    const auto one = startHalvix({"migrate"}, root);
    const auto other = startHalvix({"migrate"}, root);
    EXPECT_EQ(one->waitForExit(), 0) << one->output();
    EXPECT_EQ(other->waitForExit(), 0) << other->output();
    EXPECT_NE((one->output() + other->output()).find("[BUILD] Applied: 1\n"), std::string::npos);
    EXPECT_NE((one->output() + other->output()).find("[BUILD] Applied: 0\n"), std::string::npos)
        << one->output() << other->output();

    Instance server(root, settings);
    ASSERT_TRUE(server.ready()) << server.process().output();
    EXPECT_EQ(test::bodyOf(get(server.port(), "/notes/1")), "[{id: 1, body: first}]");
    EXPECT_EQ(test::bodyOf(get(server.port(), "/notes/2")), "[]");
    server.process().signal(SIGINT);
    EXPECT_EQ(server.process().waitForExit(), 0);
}

} // namespace
} // namespace halvix
