#include "support/database.hpp"

#include "runtime/database_object.hpp"
#include "runtime/postgres_connection.hpp"
#include "runtime/sqlite.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace halvix::test {

std::string queryText(const std::filesystem::path& file, const std::string& sql) {
    const sqlite::DatabasePtr database = sqlite::open(file);
    sqlite3_busy_timeout(database.get(), 10'000);
    const sqlite::StatementPtr statement =
        sqlite::prepare(database.get(), sql.c_str(), "test query: ");
    return sqlite::step(statement.get(), "test query: ") ? sqlite::columnText(statement.get(), 0)
                                                         : std::string();
}

std::string queryPostgresText(const std::string& url, const std::string& sql) {
    const PostgresConnection connection = connectPostgres(url);
    const PostgresResult result(PQexec(connection.get(), sql.c_str()));
    if (!postgresSucceeded(result.get())) {
        throw std::runtime_error("test query: " + postgresError(result.get(), connection.get()));
    }
    return PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0
               ? std::string(PQgetvalue(result.get(), 0, 0))
               : std::string();
}

const std::vector<RequestTransaction> kRequestTransactions = {
    {"no database", "print(1)", false},
    {"returned", "db.exec(\"BEGIN\")\ndb.exec(\"INSERT INTO t VALUES ('x')\")", true},
    {"failed",
     "db.exec(\"BEGIN\")\ndb.exec(\"INSERT INTO t VALUES ('x')\")\n"
     "db.exec(\"INSERT INTO nosuchtable VALUES (1)\")",
     true},
    {"read only", "db.exec(\"BEGIN\")\ndb.scalar(\"SELECT count(*) FROM t\")", true},
    {"committed",
     "db.exec(\"BEGIN\")\ndb.exec(\"INSERT INTO t VALUES ('kept')\")\ndb.exec(\"COMMIT\")", false},
    {"rolled back by the route", "db.exec(\"BEGIN\")\ndb.exec(\"ROLLBACK\")", false},
    {"autocommit", "db.exec(\"INSERT INTO t VALUES ('kept')\")", false},
};

void expectRequestEnds(Script& script, const std::vector<RequestTransaction>& requests) {
    for (const RequestTransaction& request : requests) {
        SCOPED_TRACE(request.name);
        script.report(request.source);
        EXPECT_EQ(endRequestTransactions(), request.rolledBack);
        EXPECT_EQ(script.report("db.exec(\"BEGIN\")\ndb.exec(\"COMMIT\")"), "");
        EXPECT_FALSE(endRequestTransactions());
    }
}

} // namespace halvix::test
