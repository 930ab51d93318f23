#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::test {

// The first column of the first row that `sql` gives over the SQLite file,
// as text; "" when it gives no row or NULL. Opens the file for this one
// query, waiting out a writer that holds it, so a test can read what a
// running program wrote.
[[nodiscard]] std::string queryText(const std::filesystem::path& file, const std::string& sql);

// The same over the PostgreSQL database at `url`, on a connection of its
// own; a std::runtime_error with the server's message when `sql` fails.
[[nodiscard]] std::string queryPostgresText(const std::string& url, const std::string& sql);

class Script;

// One request's script over `db`, a database holding the table t (v text),
// and whether a transaction it leaves open is rolled back when it ends.
struct RequestTransaction {
    std::string_view name, source;
    bool rolledBack;
};

// The requests every engine ends alike; two of them keep a row 'kept'.
extern const std::vector<RequestTransaction> kRequestTransactions;

// Runs each as a request of this thread, then checks what ending it rolls
// back, and that the thread's next request can begin a transaction.
void expectRequestEnds(Script& script, const std::vector<RequestTransaction>& requests);

} // namespace halvix::test
