#pragma once

namespace halvix {

class Interpreter;

// Defines the global constant `sqlite`, whose open(path) returns a database
// object with exec, scalar and query. Connections are opened on first use,
// one per thread and database path, and closed when the thread ends; a
// transaction a request leaves open is rolled back when it ends
// (endRequestTransactions).
void registerSqliteModule(Interpreter& interpreter);

} // namespace halvix
