#include "runtime/database_object.hpp"
#include "runtime/postgres_connection.hpp"
#include "runtime/postgres_module.hpp"

#include "support/database.hpp"
#include "support/script.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvix {
namespace {

using test::Script;

TEST(PostgresPlaceholders, NumberedOnlyWhereTheyAreParameters) {
    const struct {
        std::string_view sql;
        std::string_view text;
        std::vector<std::string> names;
    } cases[] = {
        {"SELECT ?, ?", "SELECT $1, $2", {"", ""}},
        {"SELECT :a, @b, $c, :a", "SELECT $1, $2, $3, $1", {"a", "b", "c"}},
        {"SELECT $1, $2::int", "SELECT $1, $2::int", {"", ""}},
        {"SELECT '?', ':a', 'it''s ?', E'\\' ?', \"?col\"",
         "SELECT '?', ':a', 'it''s ?', E'\\' ?', \"?col\"",
         {}},
        {"SELECT 1 -- why?\n, ? /* a /* nested ? */ comment ? */",
         "SELECT 1 -- why?\n, $1 /* a /* nested ? */ comment ? */",
         {""}},
        {"SELECT $$ ? :a $$, $fn$ ? $fn$, ?", "SELECT $$ ? :a $$, $fn$ ? $fn$, $1", {""}},
        {"SELECT now()::date, x::text FROM t WHERE y = :y",
         "SELECT now()::date, x::text FROM t WHERE y = $1",
         {"y"}},
        {"SELECT 'unterminated ?", "SELECT 'unterminated ?", {}},
        {"SELECT @ -5, a @> b, :1", "SELECT @ -5, a @> b, :1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const PlaceholderSql numbered = numberPlaceholders(c.sql);
        EXPECT_EQ(numbered.text, c.text);
        EXPECT_EQ(numbered.names, c.names);
    }
}

TEST(PostgresPlaceholders, PasswordsStayOutOfMessages) {
    const struct {
        std::string_view url;
        std::string_view shown;
    } cases[] = {
        {"postgresql://app:s3cret@db:5432/app", "postgresql://app:***@db:5432/app"},
        {"postgresql://app@db/app", "postgresql://app@db/app"},
        {"postgres://db/app?user=app&password=s3cret&sslmode=require",
         "postgres://db/app?user=app&password=***&sslmode=require"},
        {"host=db user=app password=s3cret dbname=app", "host=db user=app password=*** dbname=app"},
        {"postgresql://app:p@ss@db/app", "postgresql://app:***@db/app"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactPassword(c.url), c.shown);
}

// One cluster of the test's own for every case: starting one takes seconds.
class PostgresModule : public ::testing::Test {
protected:
    std::string run(std::string_view source) { return script_.report(source); }

    void SetUp() override { script_.run("const db = postgres.open(\"" + server_.url() + "\")"); }

    test::TempDir dir_;
    test::PostgresServer server_{dir_.path()};
    Script script_;
};

// The same statements, parameters and results as SQLite's, apart from what
// PostgreSQL itself does differently (its float text, its own types).
TEST_F(PostgresModule, RunsStatementsAndReportsErrorsAsSqliteDoes) {
    run("db.exec(\"CREATE TABLE t (a integer PRIMARY KEY, b text, f boolean, d bytea)\")");
    const struct {
        std::string_view source;
        std::string expected;
    } cases[] = {
        {"print(db.exec(\"INSERT INTO t (a, b) VALUES (?, ?)\", [1, \"one\"]))", "1\n"},
        {"print(db.exec(\"INSERT INTO t (a, b) VALUES (:a, $b)\", {a: 2, b: \"two\", x: 0}))",
         "1\n"},
        {"print(db.exec(\"INSERT INTO t (a, f) VALUES (@a, :f)\", {a: 3, f: true}))", "1\n"},
        {"print(db.exec(\"UPDATE t SET b = b WHERE a > 100\"))", "0\n"},
        {"print(db.exec(\"UPDATE t SET b = 'x' WHERE a < 3\"))", "2\n"},
        {"print(db.scalar(\"SELECT COUNT(*) FROM t\"))", "3\n"},
        {"print(db.scalar(\"SELECT f FROM t WHERE a = 3\"), db.scalar(\"SELECT false\"))", "1 0\n"},
        {"print(db.scalar(\"SELECT a FROM t WHERE a = 99\"))", "nil\n"},
        {"let rows = db.query(\"SELECT a, b FROM t WHERE a = :a\", {a: 1})\n"
         "print(len(rows), len(rows[0]), rows[0].a, rows[0].b)",
         "1 2 1 x\n"},
        {"print(db.query(\"SELECT a FROM t WHERE a > 100\"))", "[]\n"},
        {"print(db.query(\"SELECT 1 AS x, 2 AS x\"))", "[{x: 2}]\n"},
        {"print(db.scalar(\"SELECT 1.5\"), db.scalar(\"SELECT NULL\"), db.scalar(\"SELECT 'a'\"))",
         "1.5 nil a\n"},
        // real and double precision are floats; numeric keeps its digits as text.
        {"print(db.scalar(\"SELECT 12.99::float8\"), db.scalar(\"SELECT 0.5::real\"), "
         "db.scalar(\"SELECT 1.10::numeric\") + \"\", db.scalar(\"SELECT 2::float8\"))",
         "12.99 0.5 1.10 2.0\n"},
        {"print(db.scalar(\"SELECT ?::float8 * 2\", [0.1 + 0.2]), db.scalar(\"SELECT ?::float8\", "
         "[1e21]), db.scalar(\"SELECT 'Infinity'::float8\"), db.scalar(\"SELECT "
         "'-Infinity'::float8\"), "
         "db.scalar(\"SELECT 'NaN'::float8\"))",
         "0.6000000000000001 1e+21 inf -inf nan\n"},
        {"print(db.scalar(\"SELECT 9223372036854775807\"), db.scalar(\"SELECT ? + 1\", [41]))",
         "9223372036854775807 42\n"},
        {"db.exec(\"UPDATE t SET d = '\\\\x00ff41'::bytea WHERE a = 1\")\n"
         "print(len(db.scalar(\"SELECT d FROM t WHERE a = 1\")))",
         "3\n"},
        {"let nothing\nprint(db.scalar(\"SELECT ?::text\", [nothing]), db.scalar(\"SELECT :v\", "
         "{v: "
         "\"it's\"}))",
         "nil it's\n"},
        {"print(db.scalar(\"SELECT 1\", []), db.query(\"SELECT 1 WHERE false\"))", "1 []\n"},
        {"db.exec(\"INSERT INTO t (a) VALUES (?)\", [\"'); DROP TABLE t; --\"])",
         "1:65 PostgreSQL exec failed: invalid input syntax for type integer: \"'); DROP TABLE t; "
         "--\""},
        {"print(db.scalar(\"SELECT COUNT(*) FROM t\"))", "3\n"},
        {"db.exec(1)", "1:10 db.exec() expects a SQL string and optional parameters."},
        {"postgres.open(1)", "1:16 postgres.open() expects a database URL string."},
        {"db.exec(\"SELEC 1\")", "1:18 PostgreSQL exec failed: syntax error at or near \"SELEC\""},
        {"db.exec(\"INSERT INTO t (a, b) VALUES (?, ?)\", [4])",
         "1:50 PostgreSQL parameter count mismatch."},
        {"db.query(\"SELECT :a\", {})", "1:25 Missing PostgreSQL named parameter 'a'."},
        {"db.query(\"SELECT ?\", {a: 1})",
         "1:28 Positional PostgreSQL parameters require an array."},
        {"db.query(\"SELECT ?\", 5)", "1:23 PostgreSQL parameters must be an array or object."},
        {"db.query(\"SELECT ?\", [[1]])",
         "1:27 PostgreSQL parameters must be nil, numbers, booleans, or strings."},
        {"db.scalar(\"SELECT a FROM missing\")",
         "1:34 PostgreSQL scalar query failed: relation \"missing\" does not exist"},
        {"db.query(\"SELECT 1/0\")", "1:22 PostgreSQL query failed: division by zero"},
        {"print(db.scalar(\"SELECT 2\"))", "2\n"}, // a failed call leaves the connection usable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run(c.source), c.expected);
    }
    const std::string refused =
        "postgresql://halvix:wrong@127.0.0.1:" + std::to_string(server_.port()) + "/halvix";
    const std::string reported = run("postgres.open(\"" + refused + "\").exec(\"SELECT 1\")");
    EXPECT_TRUE(reported.starts_with("1:82 Unable to connect to PostgreSQL database "
                                     "'postgresql://halvix:***@127.0.0.1:"))
        << reported;
    EXPECT_NE(reported.find("password authentication failed"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("wrong"), std::string::npos) << reported;
}

// Each thread keeps one connection for its requests, and times its calls
// on the database clock that Server-Timing and the request log read.
TEST_F(PostgresModule, EachThreadKeepsItsConnectionAndClock) {
    const auto backend = [&] { return run("print(db.scalar(\"SELECT pg_backend_pid()\"))"); };
    const std::string mine = backend();
    EXPECT_EQ(backend(), mine);
    std::string other;
    std::thread([&] {
        Script script;
        script.run("const db = postgres.open(\"" + server_.socketUrl() + "\")");
        other = script.report("print(db.scalar(\"SELECT pg_backend_pid()\"))");
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_NE(other.find_first_of("0123456789"), std::string::npos) << other;

    const std::uint64_t before = script_.interpreter().timings().databaseMicros;
    run("db.exec(\"SELECT pg_sleep(0.02)\")");
    EXPECT_GE(script_.interpreter().timings().databaseMicros - before, 20000U);
}

// A transaction a request leaves open is rolled back when it ends, also
// one a failed statement left aborted; a connection that can no longer
// roll back (its server process is gone) is made again by the next call.
// On a thread of its own, as a worker's.
TEST_F(PostgresModule, ARequestsOpenTransactionIsRolledBackAtItsEnd) {
    run("db.exec(\"CREATE TABLE t (v text)\")");
    std::thread worker([&] {
        Script script;
        script.run("const db = postgres.open(\"" + server_.url() + "\")");
        test::expectRequestEnds(script, test::kRequestTransactions);
        EXPECT_EQ(script.report("print(db.scalar(\"SELECT string_agg(v, ',') FROM t\"))"),
                  "kept,kept\n");

        script.run("db.exec(\"BEGIN\")");
        const std::string backend = script.report("print(db.scalar(\"SELECT pg_backend_pid()\"))");
        // From a connection of the test's own, waiting (at most 5 seconds)
        // until that server process has ended.
        const std::string terminate =
            "SELECT pg_terminate_backend(" + backend.substr(0, backend.size() - 1) + ", 5000)";
        EXPECT_EQ(test::queryPostgresText(server_.url(), terminate), "t");
        EXPECT_TRUE(endRequestTransactions());
        const std::string next = script.report("print(db.scalar(\"SELECT pg_backend_pid()\"))");
        EXPECT_NE(next, backend);
        EXPECT_NE(next.find_first_of("0123456789"), std::string::npos) << next;
    });
    worker.join();
}

} // namespace
} // namespace halvix
