#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

namespace halvix {

struct FinishConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PostgresConnection = std::unique_ptr<PGconn, FinishConnection>;

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PostgresResult = std::unique_ptr<PGresult, ClearResult>;

// A connection to `url` (a libpq URL or key=value string), waiting at most
// 5 seconds, with the server's notices ("table exists, skipping") kept out
// of the program's output. A std::runtime_error "Unable to connect to
// PostgreSQL database '<url without password>': <libpq's reason>" when it
// cannot be made.
[[nodiscard]] PostgresConnection connectPostgres(const std::string& url);

// The server's one-line message for a failed statement ("syntax error at
// or near ..."), or the client's when the server sent none.
[[nodiscard]] std::string postgresError(const PGresult* result, PGconn* connection);

// Whether a statement ran (with or without rows).
[[nodiscard]] bool postgresSucceeded(const PGresult* result);

// The URL with any password replaced by "***", for messages and logs.
[[nodiscard]] std::string redactPassword(std::string_view url);

} // namespace halvix
