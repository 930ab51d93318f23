#include "support/database.hpp"

#include "runtime/sqlite.hpp"

#include <sqlite3.h>

namespace halvix::test {

std::string queryText(const std::filesystem::path& file, const std::string& sql) {
    const sqlite::DatabasePtr database = sqlite::open(file);
    sqlite3_busy_timeout(database.get(), 10'000);
    const sqlite::StatementPtr statement =
        sqlite::prepare(database.get(), sql.c_str(), "test query: ");
    return sqlite::step(statement.get(), "test query: ") ? sqlite::columnText(statement.get(), 0)
                                                         : std::string();
}

} // namespace halvix::test
