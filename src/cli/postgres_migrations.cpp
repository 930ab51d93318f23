#include "cli/migrations.hpp"

#include "runtime/postgres_module.hpp"

#include <libpq-fe.h>

#include <stdexcept>

namespace halvix {
namespace {

struct FinishConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// Any fixed number: every `halvix migrate` of any project takes the same lock
// in its own database.
constexpr std::int64_t kMigrationLock = 0x68616c766978; // "halvix"

// Notices ("there is already a transaction in progress" when a file opens
// its own) are not the command's output.
void ignoreNotice(void*, const char*) {}

std::string messageOf(const PGresult* result, PGconn* connection) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = primary != nullptr ? primary : PQerrorMessage(connection);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

bool succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class PostgresTarget final : public MigrationTarget {
public:
    explicit PostgresTarget(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            std::string reason = connection_ ? PQerrorMessage(connection_.get()) : "out of memory";
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            throw std::runtime_error("Unable to connect to PostgreSQL database '" +
                                     redactPassword(url) + "': " + reason);
        }
        PQsetNoticeProcessor(connection_.get(), ignoreNotice, nullptr);
        // Instances that each migrate as they start take turns: the later
        // ones find the files recorded. The lock ends with the connection.
        run("SELECT pg_advisory_lock(" + std::to_string(kMigrationLock) + ")",
            "Unable to lock the migrations: ");
        run("CREATE TABLE IF NOT EXISTS halvix_migrations (name TEXT PRIMARY KEY, executed_at "
            "TEXT NOT NULL)",
            "Unable to initialize migration metadata: ");
    }

    std::vector<std::string> recorded() override {
        const ResultPtr rows = run("SELECT name FROM halvix_migrations ORDER BY name",
                                   "Unable to read executed migrations: ");
        std::vector<std::string> names;
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            names.emplace_back(PQgetvalue(rows.get(), row, 0));
        }
        return names;
    }

    // The record goes first, inside the transaction: a file that ends with
    // its own COMMIT commits it with its changes.
    void apply(const std::string& name, const std::string& sql,
               const std::string& executedAt) override {
        const std::string failure = "Migration '" + name + "' failed: ";
        run("BEGIN", failure);
        try {
            const char* values[] = {name.c_str(), executedAt.c_str()};
            check(ResultPtr(PQexecParams(connection_.get(),
                                         "INSERT INTO halvix_migrations (name, executed_at) "
                                         "VALUES ($1, $2)",
                                         2, nullptr, values, nullptr, nullptr, 0)),
                  failure);
            run(sql, failure);
            run("COMMIT", failure);
        } catch (...) {
            (void)ResultPtr(PQexec(connection_.get(), "ROLLBACK"));
            throw;
        }
    }

private:
    ResultPtr run(const std::string& sql, const std::string& failure) {
        return check(ResultPtr(PQexec(connection_.get(), sql.c_str())), failure);
    }

    ResultPtr check(ResultPtr result, const std::string& failure) {
        if (!succeeded(result.get())) {
            throw std::runtime_error(failure + messageOf(result.get(), connection_.get()));
        }
        return result;
    }

    std::unique_ptr<PGconn, FinishConnection> connection_;
};

} // namespace

std::unique_ptr<MigrationTarget> openPostgresMigrationTarget(const std::string& url) {
    return std::make_unique<PostgresTarget>(url);
}

} // namespace halvix
