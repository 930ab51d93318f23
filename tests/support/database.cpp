#include "support/database.hpp"

#include "runtime/postgres_connection.hpp"
#include "runtime/sqlite.hpp"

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

} // namespace halvix::test
