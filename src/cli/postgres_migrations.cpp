#include "cli/migrations.hpp"

#include "runtime/postgres_connection.hpp"

#include <stdexcept>

namespace halvix {
namespace {

// Any fixed number: every `halvix migrate` of any project takes the same lock
// in its own database.
constexpr std::int64_t kMigrationLock = 0x68616c766978; // "halvix"

class PostgresTarget final : public MigrationTarget {
public:
    PostgresTarget(const std::string& url, MigrationAccess access)
        : connection_(connectPostgres(url)) {
        if (access == MigrationAccess::Inspect) return;
        // Instances that each migrate as they start take turns: the later
        // ones find the files recorded. The lock ends with the connection.
        run("SELECT pg_advisory_lock(" + std::to_string(kMigrationLock) + ")",
            "Unable to lock the migrations: ");
        run("CREATE TABLE IF NOT EXISTS halvix_migrations (name TEXT PRIMARY KEY, executed_at "
            "TEXT NOT NULL)",
            "Unable to initialize migration metadata: ");
        if (!columns().contains("checksum"))
            run(kAddChecksumColumn, "Unable to add the migration checksum column: ");
    }

    MigrationRecords recorded() override {
        const std::set<std::string> present = columns();
        if (present.empty()) return {};
        const PostgresResult rows = run(selectMigrationRecords(present.contains("checksum")),
                                        "Unable to read executed migrations: ");
        MigrationRecords records;
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            records[PQgetvalue(rows.get(), row, 0)] = {PQgetvalue(rows.get(), row, 1),
                                                       PQgetvalue(rows.get(), row, 2)};
        }
        return records;
    }

    // The record goes first, inside the transaction: a file that ends with
    // its own COMMIT commits it with its changes.
    void apply(const std::string& name, const std::string& sql, const std::string& executedAt,
               const std::string& checksum) override {
        const std::string failure = "Migration '" + name + "' failed: ";
        run("BEGIN", failure);
        try {
            const char* values[] = {name.c_str(), executedAt.c_str(), checksum.c_str()};
            check(PostgresResult(PQexecParams(connection_.get(),
                                              "INSERT INTO halvix_migrations (name, executed_at, "
                                              "checksum) VALUES ($1, $2, $3)",
                                              3, nullptr, values, nullptr, nullptr, 0)),
                  failure);
            run(sql, failure);
            run("COMMIT", failure);
        } catch (...) {
            (void)PostgresResult(PQexec(connection_.get(), "ROLLBACK"));
            throw;
        }
    }

private:
    // The table's column names in the schema in use; none when there is no table.
    std::set<std::string> columns() {
        const PostgresResult rows =
            run("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                "current_schema() AND table_name = 'halvix_migrations'",
                "Unable to read executed migrations: ");
        std::set<std::string> names;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            names.emplace(PQgetvalue(rows.get(), row, 0));
        return names;
    }

    PostgresResult run(const std::string& sql, const std::string& failure) {
        return check(PostgresResult(PQexec(connection_.get(), sql.c_str())), failure);
    }

    PostgresResult check(PostgresResult result, const std::string& failure) {
        if (!postgresSucceeded(result.get())) {
            throw std::runtime_error(failure + postgresError(result.get(), connection_.get()));
        }
        return result;
    }

    PostgresConnection connection_;
};

} // namespace

std::unique_ptr<MigrationTarget> openPostgresMigrationTarget(const std::string& url,
                                                            MigrationAccess access) {
    return std::make_unique<PostgresTarget>(url, access);
}

} // namespace halvix
