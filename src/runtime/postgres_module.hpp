#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvix {

class Interpreter;

// Defines the global constant `postgres`, whose open(url) returns a database
// object with exec, scalar and query, like sqlite.open's. Connections are
// opened on first use, one per thread and URL, kept for the thread's later
// requests, and closed when the thread ends; a transaction a request leaves
// open is rolled back when it ends (endRequestTransactions).
void registerPostgresModule(Interpreter& interpreter);

// SQL whose `?` and named parameters (:name, @name, $name) are rewritten to
// PostgreSQL's $1, $2, ...; text in quotes, quoted names, comments and
// dollar-quoted bodies is left alone, and so are `::` casts and existing
// $n. `names` has one entry per parameter: its name, or "" when positional.
struct PlaceholderSql {
    std::string text;
    std::vector<std::string> names;
};
[[nodiscard]] PlaceholderSql numberPlaceholders(std::string_view sql);

} // namespace halvix
