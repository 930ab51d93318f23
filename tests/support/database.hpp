#pragma once

#include <filesystem>
#include <string>

namespace halvix::test {

// The first column of the first row that `sql` gives over the SQLite file,
// as text; "" when it gives no row or NULL. Opens the file for this one
// query, waiting out a writer that holds it, so a test can read what a
// running program wrote.
[[nodiscard]] std::string queryText(const std::filesystem::path& file, const std::string& sql);

} // namespace halvix::test
