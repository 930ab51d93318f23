#pragma once

#include <filesystem>

namespace halvix {

class Interpreter;

// While one lives, sqlite.open() on this thread opens `to` where a script
// names the file `from`: a test run keeps scripts that name the project's
// database by its path off the real file.
class SqliteFileRedirect {
public:
    SqliteFileRedirect(const std::filesystem::path& from, std::filesystem::path to);
    ~SqliteFileRedirect();
    SqliteFileRedirect(const SqliteFileRedirect&) = delete;
    SqliteFileRedirect& operator=(const SqliteFileRedirect&) = delete;

    // `path`, or `to` when it names the file `from`.
    [[nodiscard]] static std::filesystem::path resolve(const std::filesystem::path& path);

private:
    std::filesystem::path from_;
    std::filesystem::path to_;
    const SqliteFileRedirect* outer_;
};

// Defines the global constant `sqlite`, whose open(path) returns a database
// object with exec, scalar and query. Connections are opened on first use,
// one per thread and database path, and closed when the thread ends; a
// transaction a request leaves open is rolled back when it ends
// (endRequestTransactions).
void registerSqliteModule(Interpreter& interpreter);

} // namespace halvix
