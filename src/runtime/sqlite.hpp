#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// The few SQLite calls every user of a database file shares: opening it,
// preparing, stepping and reading statements, each released on every path
// out. Callers name the context their failures carry.
namespace halvix::sqlite {

// A failed prepare or step: the caller's context followed by SQLite's message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CloseDatabase {
    void operator()(sqlite3* database) const noexcept;
};
using DatabasePtr = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens the file, creating it and its folder when missing. A
// std::runtime_error "Unable to create database directory: <folder>" or
// "Unable to open SQLite database '<path>': <message>" when it cannot.
[[nodiscard]] DatabasePtr open(const std::filesystem::path& path);
// Opens an existing file for reading only; creates nothing. The same
// "Unable to open SQLite database" error when it cannot.
[[nodiscard]] DatabasePtr openReadOnly(const std::filesystem::path& path);

// Throws Error(context + SQLite's latest message for the connection).
[[noreturn]] void fail(sqlite3* database, std::string_view context);

// The first statement of `sql`; null when it holds none (blank or only
// comments), which steps as done.
[[nodiscard]] StatementPtr prepare(sqlite3* database, const char* sql, std::string_view context);

// One step: true for a row, false when done; any other result fails with
// `context`.
[[nodiscard]] bool step(sqlite3_stmt* statement, std::string_view context);

// The column's bytes, zero bytes included; "" for NULL.
[[nodiscard]] std::string columnText(sqlite3_stmt* statement, int column);

} // namespace halvix::sqlite
