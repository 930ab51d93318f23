#pragma once

#include <cstdint>

namespace halvix {

class Interpreter;

// Defines the global constant `sqlite`, whose open(path) returns a database
// object with exec, scalar and query. Connections are opened on first use,
// one per thread and database path, and closed when the thread ends.
void registerSqliteModule(Interpreter& interpreter);

// Microseconds this thread has spent in database calls since the last reset.
[[nodiscard]] std::uint64_t databaseTimeMicros();
void resetDatabaseTime();

} // namespace halvix
