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
        prepareTable("CREATE TABLE IF NOT EXISTS halvix_migrations (name TEXT PRIMARY KEY, "
                     "executed_at TEXT NOT NULL)");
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
    void execute(const std::string& sql, const std::string& failure) override {
        (void)run(sql, failure);
    }

    MigrationRecords readRecords(const std::string& sql) override {
        const PostgresResult rows = run(sql, "Unable to read executed migrations: ");
        MigrationRecords records;
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            records[PQgetvalue(rows.get(), row, 0)] = {PQgetvalue(rows.get(), row, 1),
                                                       PQgetvalue(rows.get(), row, 2)};
        }
        return records;
    }

    // In the schema in use, where CREATE TABLE put it.
    std::set<std::string> columns() override {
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
