#pragma once

#include <filesystem>
#include <string>

namespace halvix::test {

// The first column of the first row that `sql` gives over the SQLite file,
// as text; "" when it gives no row or NULL. Opens the file for this one
// query, waiting out a writer that holds it, so a test can read what a
// running program wrote.
[[nodiscard]] std::string queryText(const std::filesystem::path& file, const std::string& sql);

// The same over the PostgreSQL database at `url`, on a connection of its
// own; a std::runtime_error with the server's message when `sql` fails.
[[nodiscard]] std::string queryPostgresText(const std::string& url, const std::string& sql);

} // namespace halvix::test
