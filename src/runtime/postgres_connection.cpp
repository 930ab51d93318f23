/*
 * Opens libpq connections and turns failures into messages that can be shown. connectPostgres
 * either returns a working connection or throws with the URL passed through redactPassword;
 * postgresSucceeded and postgresError then serve the statements run on it: the first decides
 * whether one failed, the second fetches the reason.
 */
#include "runtime/postgres_connection.hpp"

#include <algorithm>
#include <stdexcept>

namespace halvix {
namespace {

// A server that does not answer fails the call instead of holding a worker
// for the operating system's TCP timeout.
constexpr const char* kConnectTimeoutSeconds = "5";

void ignoreNotice(void*, const char*) {}

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

} // namespace

PostgresConnection connectPostgres(const std::string& url) {
    // Settings in the URL win over the timeout given first.
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {kConnectTimeoutSeconds, url.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a whole URL or key=value string instead of taking
    // it as a database name.
    PostgresConnection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(
            "Unable to connect to PostgreSQL database '" + redactPassword(url) + "': " +
            (connection ? withoutTrailingNewlines(PQerrorMessage(connection.get()))
                        : std::string("out of memory")));
    }
    PQsetNoticeProcessor(connection.get(), ignoreNotice, nullptr);
    return connection;
}

std::string postgresError(const PGresult* result, PGconn* connection) {
    // Null when the result carries no server message, or when there is no result at all.
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return primary != nullptr ? std::string(primary)
                              : withoutTrailingNewlines(PQerrorMessage(connection));
}

bool postgresSucceeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string redactPassword(std::string_view url) {
    std::string redacted(url);
    const std::size_t scheme = redacted.find("://");
    if (scheme != std::string::npos) {
        const std::size_t hostStart = scheme + 3;
        const std::size_t authorityEnd =
            std::min(redacted.find_first_of("/?", hostStart), redacted.size());
        const std::size_t at = redacted.rfind('@', authorityEnd);
        if (at != std::string::npos && at > hostStart) {
            const std::size_t colon = redacted.find(':', hostStart);
            // A colon past the '@' belongs to the port, and npos is greater than any position;
            // neither marks a password.
            if (colon < at) redacted.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // A password among the query parameters, or in a key=value string.
    for (std::size_t found = redacted.find("password="); found != std::string::npos;
         found = redacted.find("password=", found + 1)) {
        // Nine is the length of "password=".
        const std::size_t valueStart = found + 9;
        const std::size_t valueEnd =
            std::min(redacted.find_first_of("& ", valueStart), redacted.size());
        redacted.replace(valueStart, valueEnd - valueStart, "***");
    }
    return redacted;
}

} // namespace halvix
