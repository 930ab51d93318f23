#include "runtime/database_object.hpp"
#include "runtime/sqlite_module.hpp"

#include "support/database.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::Script;

class SqliteModule : public ::testing::Test {
protected:
    // Runs `source` after `const db = sqlite.open(<database>)`; returns what
    // it printed, then its located error if any.
    std::string run(std::string_view source) { return script_.report(source); }

    void SetUp() override { script_.run("const db = sqlite.open(\"" + database_.string() + "\")"); }

    test::TempDir dir_;
    fs::path database_ = dir_.path() / "storage/app.db";
    Script script_;
};

TEST_F(SqliteModule, OpensLazily) {
    EXPECT_FALSE(fs::exists(dir_.path() / "storage"));
    EXPECT_EQ(run("print(db.path)"), database_.generic_string() + "\n");
    EXPECT_EQ(run("print(db.exec(\"CREATE TABLE t (a, b)\"))"), "0\n");
    EXPECT_TRUE(fs::exists(database_));
    EXPECT_EQ(run("print(db.scalar(\"PRAGMA journal_mode\"), db.scalar(\"PRAGMA foreign_keys\"))"),
              "wal 1\n");
}

TEST_F(SqliteModule, RunsStatementsWithParameters) {
    run("db.exec(\"CREATE TABLE t (a, b)\")");
    run("db.exec(\"CREATE TABLE prices (p REAL, q)\")");
    const struct {
        std::string_view source;
        std::string expected;
    } cases[] = {
        {"print(db.exec(\"INSERT INTO t VALUES (?, ?)\", [1, \"one\"]))", "1\n"},
        {"print(db.exec(\"INSERT INTO t VALUES (:a, $b)\", {a: 2, b: \"two\", extra: 0}))", "1\n"},
        {"print(db.exec(\"INSERT INTO t VALUES (@a, ?2)\", {a: 3, \"?2\": true}))", "1\n"},
        {"print(db.exec(\"UPDATE t SET b = b WHERE a > 100\"))", "0\n"},
        {"print(db.scalar(\"SELECT COUNT(*) FROM t\"))", "3\n"},
        {"print(db.scalar(\"SELECT b FROM t WHERE a = 3\"))", "1\n"},
        {"print(db.scalar(\"SELECT a FROM t WHERE a = 99\"))", "nil\n"},
        {"let rows = db.query(\"SELECT a, b FROM t WHERE a = :a\", {a: 1})\n"
         "print(len(rows), len(rows[0]), rows[0].a, rows[0].b)",
         "1 2 1 one\n"},
        {"print(db.query(\"SELECT a FROM t WHERE a > 100\"))", "[]\n"},
        {"print(db.query(\"SELECT 1 AS x, 2 AS x\"))", "[{x: 2}]\n"},
        {"print(db.scalar(\"SELECT 1.5\"), db.scalar(\"SELECT NULL\"), db.scalar(\"SELECT 'a'\"))",
         "1.5 nil a\n"},
        {"print(len(db.scalar(\"SELECT x'00ff41'\")), len(db.scalar(\"SELECT 'ab' || char(0) || "
         "'cd'\")))",
         "3 2\n"},
        {"print(db.scalar(\"SELECT ?\", [\"cut\" + \"\"]))", "cut\n"},
        {"print(db.scalar(\"SELECT 1\", []), db.exec(\"\"), db.query(\"-- nothing\"))", "1 0 []\n"},
        {"db.exec(\"INSERT INTO t VALUES (10, 0); INSERT INTO t VALUES (11, 0)\")\n"
         "print(db.scalar(\"SELECT COUNT(*) FROM t WHERE a >= 10\"))",
         "1\n"},
        // REAL columns come back as floats, and floats bind as REAL: each value
        // reads back as the same double.
        {"db.exec(\"INSERT INTO prices VALUES (?, ?)\", [12.99, 0.1 + 0.2])\n"
         "let row = db.query(\"SELECT p, q, typeof(q) AS t FROM prices\")[0]\n"
         "print(row.p, row.q, row.t, row.q == 0.1 + 0.2, row.p * 2)",
         "12.99 0.30000000000000004 real true 25.98\n"},
        {"print(db.scalar(\"SELECT 7 / 2.0\"), db.scalar(\"SELECT 2.0\"))\n"
         "print(db.scalar(\"SELECT ? * 2\", [1e300]))",
         "3.5 2.0\n2e+300\n"},
        {"print(db.scalar(\"SELECT ?\", [1.0 / 0]), db.scalar(\"SELECT ? = 3\", [3.0]))",
         "inf 1\n"},
        {"print(db.scalar(\"SELECT typeof(?)\", [0.0 / 0]))", "null\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run(c.source), c.expected);
    }
}

TEST_F(SqliteModule, ReportsEachError) {
    run("db.exec(\"CREATE TABLE t (a, b)\")");
    const struct {
        std::string_view source;
        std::string expected;
    } cases[] = {
        {"sqlite.open()", "1:13 Expected 1 argument(s) but got 0."},
        {"sqlite.open(1)", "1:14 sqlite.open() expects a database path string."},
        {"db.exec(1)", "1:10 db.exec() expects a SQL string and optional parameters."},
        {"db.exec()", "1:9 db.exec() expects a SQL string and optional parameters."},
        {"db.exec(\"a\", [], 3)", "1:19 db.exec() expects a SQL string and optional parameters."},
        {"db.scalar()", "1:11 db.scalar() expects a SQL string and optional parameters."},
        {"db.query(true)", "1:14 db.query() expects a SQL string and optional parameters."},
        {"db.exec(\"SELEC 1\")", "1:18 SQLite prepare failed: near \"SELEC\": syntax error"},
        {"db.exec(\"INSERT INTO t VALUES (?, ?)\", [1])", "1:43 SQLite parameter count mismatch."},
        {"db.exec(\"SELECT 1\", [1])", "1:24 SQLite parameter count mismatch."},
        {"db.query(\"SELECT :a\", {})", "1:25 Missing SQLite named parameter 'a'."},
        {"db.query(\"SELECT ?\", {a: 1})", "1:28 Positional SQLite parameters require an array."},
        {"db.query(\"SELECT ?\", 5)", "1:23 SQLite parameters must be an array or object."},
        {"db.query(\"SELECT ?\", [[1]])",
         "1:27 SQLite parameters must be nil, numbers, booleans, or strings."},
        {"db.exec(\"INSERT INTO missing VALUES (1)\")",
         "1:41 SQLite prepare failed: no such table: missing"},
        {"db.exec(\"SELECT abs(-9223372036854775807 - 1)\")",
         "1:47 SQLite exec failed: integer overflow"},
        {"db.scalar(\"SELECT abs(-9223372036854775807 - 1)\")",
         "1:49 SQLite scalar query failed: integer overflow"},
        {"db.query(\"SELECT abs(-9223372036854775807 - 1)\")",
         "1:48 SQLite query failed: integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run(c.source), c.expected);
    }
    // A failed call leaves the connection usable.
    EXPECT_EQ(run("print(db.scalar(\"SELECT 2\"))"), "2\n");
}

// Either every statement of the function is kept or none is; what ended
// it early goes on after the rollback.
TEST_F(SqliteModule, TransactionsCommitOrRollBack) {
    run("db.exec(\"CREATE TABLE t (v INTEGER CHECK (v < 10))\")\n"
        "func add(v) { func insert() { db.exec(\"INSERT INTO t VALUES (?)\", [v])\n"
        "  db.exec(\"INSERT INTO t VALUES (?)\", [v * 10])\n return v } \n return insert }");
    const struct {
        std::string_view source;
        std::string expected;
    } cases[] = {
        {"print(db.transaction(add(0)), db.scalar(\"SELECT count(*) FROM t\"))", "0 2\n"},
        {"try { db.transaction(add(1)) } catch (e) { print(e.message, e.line) }\n"
         "print(db.scalar(\"SELECT count(*) FROM t\"))",
         "SQLite exec failed: CHECK constraint failed: v < 10 3\n2\n"},
        {"func fails() { db.exec(\"INSERT INTO t VALUES (5)\")\n throw \"stop\" }\n"
         "try { db.transaction(fails) } catch (e) { print(e.message, e.value) }\n"
         "print(db.scalar(\"SELECT count(*) FROM t\"))",
         "stop stop\n2\n"},
        {"func nested() { db.transaction(add(0)) }\ndb.transaction(nested)",
         "1:38 SQLite exec failed: cannot start a transaction within a transaction"},
        {"func early() { db.exec(\"COMMIT\") }\ndb.transaction(early)",
         "2:21 SQLite exec failed: cannot commit - no transaction is active"},
        {"db.transaction(1)", "1:17 db.transaction() expects a function without parameters."},
        {"db.transaction(add)", "1:19 db.transaction() expects a function without parameters."},
        {"db.transaction()", "1:16 Expected 1 argument(s) but got 0."},
        // Nothing stays open after a failure: a new transaction begins.
        {"print(db.transaction(add(0)), db.scalar(\"SELECT count(*) FROM t\"))", "0 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run(c.source), c.expected);
    }
}

TEST_F(SqliteModule, ReportsFoldersAndFilesThatCannotOpen) {
    fs::create_directories(dir_.path() / "blocked");
    std::ofstream(dir_.path() / "blocked/file") << "x";
    const std::string inFile = (dir_.path() / "blocked/file/db.sqlite").string();
    EXPECT_EQ(run("sqlite.open(\"" + inFile + "\").exec(\"SELECT 1\")"),
              "Unable to create database directory: " + (dir_.path() / "blocked/file").string());
    const std::string folder = (dir_.path() / "blocked").string();
    EXPECT_EQ(run("sqlite.open(\"" + folder + "\").exec(\"SELECT 1\")"),
              "Unable to open SQLite database '" + folder + "': unable to open database file");
}

TEST_F(SqliteModule, EachThreadHasItsOwnConnectionAndClock) {
    constexpr std::string_view kSlowCount =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
        "SELECT COUNT(*) FROM n";
    run("db.exec(\"CREATE TABLE t (a)\")\ndb.exec(\"BEGIN\")\ndb.exec(\"INSERT INTO t VALUES "
        "(1)\")");
    const std::uint64_t& timed = script_.interpreter().timings().databaseMicros;
    const std::uint64_t before = timed;
    // Another thread's connection does not see this one's open transaction,
    // and its time is counted by its own interpreter.
    std::string seenElsewhere;
    std::thread other([&] {
        Script script;
        script.run("const db = sqlite.open(\"" + database_.string() + "\")\n" +
                   "print(db.scalar(\"SELECT COUNT(*) FROM t\"))\ndb.scalar(\"" +
                   std::string(kSlowCount) + "\")");
        seenElsewhere = script.takeOutput() +
                        (script.interpreter().timings().databaseMicros > 0 ? "timed" : "untimed");
    });
    other.join();
    EXPECT_EQ(seenElsewhere, "0\ntimed");
    EXPECT_EQ(timed, before);
    EXPECT_EQ(run("print(db.scalar(\"SELECT COUNT(*) FROM t\"))\ndb.exec(\"COMMIT\")"), "1\n");
    run("db.scalar(\"" + std::string(kSlowCount) + "\")");
    EXPECT_GT(timed, before);
}

// A request that leaves a transaction open, by failing or by returning,
// has it rolled back when it ends, on every file it used; the thread's
// next request starts clean. On a thread of its own, as a worker's.
TEST_F(SqliteModule, ARequestsOpenTransactionsAreRolledBackAtItsEnd) {
    run("db.exec(\"CREATE TABLE t (v)\")");
    const fs::path other = dir_.path() / "other.db";
    std::thread worker([&] {
        Script script;
        script.run("const db = sqlite.open(\"" + database_.string() + "\")\n" +
                   "const other = sqlite.open(\"" + other.string() + "\")\n");
        test::expectRequestEnds(script, test::kRequestTransactions);
        test::expectRequestEnds(script, {{"only the second file",
                                          "db.scalar(\"SELECT 1\")\nother.exec(\"BEGIN\")\n"
                                          "other.exec(\"CREATE TABLE u (v)\")",
                                          true}});
        EXPECT_EQ(script.report("print(db.scalar(\"SELECT group_concat(v) FROM t\"))\n"
                                "print(other.scalar(\"SELECT count(*) FROM sqlite_master\"))"),
                  "kept,kept\n0\n");
    });
    worker.join();
}

TEST_F(SqliteModule, ClosesAThreadsConnectionsWhenItEnds) {
    const fs::path database = dir_.path() / "thread.db";
    std::thread worker([&] {
        Script script;
        script.run("sqlite.open(\"" + database.string() + "\").exec(\"CREATE TABLE t (a)\")");
        // Open in write-ahead mode: the log exists while the connection does.
        EXPECT_TRUE(fs::exists(database.string() + "-wal"));
    });
    worker.join();
    // The last connection to close checkpoints and removes the log.
    EXPECT_FALSE(fs::exists(database.string() + "-wal"));
}

} // namespace
} // namespace halvix
