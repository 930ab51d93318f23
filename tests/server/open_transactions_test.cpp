// A route that leaves a transaction open, by failing, by running out of
// time or by returning without COMMIT, has it rolled back when its request
// ends, and db.transaction leaves none open: `halvix start` with one
// worker thread, so each request runs on the connection the one before it
// used, for SQLite and for a PostgreSQL cluster of the test's own.
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// After `const db = ...` for the engine.
constexpr std::string_view kRoutes = R"hvx(
db.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)")
route "/fail" {
  db.exec("BEGIN")
  db.exec("INSERT INTO t (v) VALUES ('x')")
  db.exec("INSERT INTO nosuchtable VALUES (1)")
}
route "/open" {
  db.exec("BEGIN")
  db.exec("INSERT INTO t (v) VALUES ('open')")
  return "left open"
}
route "/commit" {
  db.exec("BEGIN")
  db.exec("INSERT INTO t (v) VALUES ('committed')")
  db.exec("COMMIT")
  return "committed"
}
route "/ok" {
  db.exec("INSERT INTO t (v) VALUES ('ok')")
  return "rows=" + db.scalar("SELECT count(*) FROM t")
}
route "/slow" {
  db.exec("BEGIN")
  db.exec("INSERT INTO t (v) VALUES ('slow')")
  while (true) {}
}
route "/end" { return "end" }
func failing_checkout() {
  db.exec("INSERT INTO t (v) VALUES ('failed')")
  db.exec("INSERT INTO nosuchtable VALUES (1)")
}
func checkout() {
  db.exec("INSERT INTO t (v) VALUES ('checked out')")
  return "checked out"
}
route "/checkout-fail" {
  try { db.transaction(failing_checkout) } catch (e) { return "rolled back at " + e.line }
}
route "/checkout" { return db.transaction(checkout) }
)hvx";

constexpr std::string_view kWarningEnd = " left a transaction open; it was rolled back.\n";

struct Engine {
    std::string open; // the script line that opens `db`
    // The first column of the first row of a query, read over a
    // connection of the test's own while the server runs.
    std::function<std::string(const std::string&)> readAside;
};

std::size_t countOf(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

void expectOpenTransactionsRolledBack(const fs::path& root, const Engine& engine) {
    writeFile(root / "app/main.hvx", engine.open + "\n" + std::string(kRoutes));
    writeFile(root / "halvix.config.json",
              R"({"open_browser": false, "live_reload": false, "worker_threads": 1,)"
              R"( "request_timeout": 1})");
    fs::create_directories(root / "views");
    test::ServingHalvix serving = test::serveHalvix({"start"}, root);
    ASSERT_NE(serving.port, 0) << serving.process->output();
    test::RunningProcess& server = *serving.process;

    const struct {
        std::string_view path;
        std::string_view status;
        std::optional<std::string_view> body; // not for the error page
    } steps[] = {
        {"/fail", "HTTP/1.1 500 Internal Server Error", std::nullopt},
        {"/ok", "HTTP/1.1 200 OK", "rows=1"},
        {"/open", "HTTP/1.1 200 OK", "left open"},
        {"/ok", "HTTP/1.1 200 OK", "rows=2"},
        {"/commit", "HTTP/1.1 200 OK", "committed"},
        {"/ok", "HTTP/1.1 200 OK", "rows=4"},
        {"/slow", "HTTP/1.1 500 Internal Server Error", std::nullopt},
        {"/ok", "HTTP/1.1 200 OK", "rows=5"},
        {"/checkout-fail", "HTTP/1.1 200 OK", "rolled back at 32"},
        {"/checkout", "HTTP/1.1 200 OK", "checked out"},
        {"/ok", "HTTP/1.1 200 OK", "rows=7"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        const std::string reply =
            test::exchange(serving.port, "GET " + std::string(step.path) + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(test::statusOf(reply), step.status) << reply;
        if (step.body) {
            EXPECT_EQ(test::bodyOf(reply), *step.body) << reply;
        }
    }
    // What another connection sees: every row the routes committed, none
    // of those they left open.
    EXPECT_EQ(engine.readAside("SELECT count(*) FROM t"), "7");
    EXPECT_EQ(engine.readAside("SELECT count(*) FROM t WHERE v IN ('x', 'open', 'slow', 'failed')"),
              "0");

    // The one worker logs each request before it takes the next.
    ASSERT_NE(test::getBody(serving.port, "/end"), "");
    ASSERT_TRUE(server.waitForOutput("[ROUTE] GET /end -> 200\n")) << server.output();
    const std::string& log = server.output();
    EXPECT_NE(log.find("\n[WARN] Route GET /fail" + std::string(kWarningEnd)), std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[ROUTE] GET /open -> 200\n[WARN] Route GET /open" + std::string(kWarningEnd)),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\n[WARN] Route GET /slow" + std::string(kWarningEnd)), std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, kWarningEnd), 3U) << log;

    server.signal(SIGINT);
    EXPECT_EQ(server.waitForExit(), 0) << server.output();
    EXPECT_EQ(engine.readAside("SELECT count(*) FROM t"), "7");
}

TEST(OpenTransactions, SqliteRollsBackWhatARequestLeftOpen) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    expectOpenTransactionsRolledBack(
        root, {"const db = sqlite.open(\"storage/app.sqlite\")", [&](const std::string& sql) {
                   return test::queryText(root / "storage/app.sqlite", sql);
               }});
}

TEST(OpenTransactions, PostgresRollsBackWhatARequestLeftOpen) {
    test::TempDir dir;
    const test::PostgresServer postgres(dir.path());
    const std::string url = postgres.url();
    expectOpenTransactionsRolledBack(
        dir.path() / "project",
        {"const db = postgres.open(\"" + url + "\")",
         [&](const std::string& sql) { return test::queryPostgresText(url, sql); }});
}

} // namespace
} // namespace halvix
