#include "server/health_check.hpp"

#include "base/http.hpp"
#include "lang/value.hpp"
#include "runtime/json.hpp"
#include "runtime/postgres_connection.hpp"
#include "runtime/sqlite.hpp"

#include <exception>

namespace halvix::server {
namespace {

template <typename Probe>
ProbeFailure failureOf(Probe probe) {
    try {
        probe();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

void selectOne(PGconn* connection) {
    const PostgresResult result(PQexec(connection, "SELECT 1"));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error("PostgreSQL: " + postgresError(result.get(), connection));
    }
}

HttpResponse healthAnswer(std::int32_t status, const Object& members) {
    HttpResponse response;
    setStatus(response, status);
    response.content_type = "application/json";
    response.body = toJson(Value(members));
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

std::string partState(const ProbeFailure& failure) { return failure.value_or("ok"); }

} // namespace

ProbeFailure probeSessions(SessionStore& sessions) {
    return failureOf([&] { sessions.ping(); });
}

ProbeFailure probeDatabase(const DatabaseSettings& database, const std::filesystem::path& root) {
    if (database.url) {
        return failureOf([&] { selectOne(connectPostgres(*database.url).get()); });
    }
    return failureOf([&] {
        const sqlite::DatabasePtr file = sqlite::open(root / database.path);
        const sqlite::StatementPtr statement = sqlite::prepare(file.get(), "SELECT 1", "SQLite: ");
        (void)sqlite::step(statement.get(), "SQLite: ");
    });
}

HttpResponse readinessResponse(const ProbeFailure& sessions, const ProbeFailure& database) {
    const bool ready = !sessions && !database;
    return healthAnswer(ready ? 200 : 503, {{"status", Value(ready ? "ok" : "unavailable")},
                                            {"sessions", Value(partState(sessions))},
                                            {"database", Value(partState(database))}});
}

HttpResponse livenessResponse() {
    return healthAnswer(200, {{"status", Value("ok")}});
}

} // namespace halvix::server
