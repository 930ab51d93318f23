#include "runtime/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>

namespace halvix::sqlite {

// The v2 close waits for statements not yet finalized, so a connection and its statements may be
// released in either order.
void CloseDatabase::operator()(sqlite3* database) const noexcept { sqlite3_close_v2(database); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

namespace {

DatabasePtr openWith(const std::filesystem::path& path, int flags) {
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    DatabasePtr database(handle);
    if (result != SQLITE_OK) {
        const std::string message =
            handle != nullptr ? sqlite3_errmsg(handle) : "unknown SQLite error";
        throw std::runtime_error("Unable to open SQLite database '" + path.string() +
                                 "': " + message);
    }
    return database;
}

} // namespace

DatabasePtr open(const std::filesystem::path& path) {
    if (const std::filesystem::path folder = path.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            throw std::runtime_error("Unable to create database directory: " + folder.string());
    }
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

DatabasePtr openReadOnly(const std::filesystem::path& path) {
    return openWith(path, SQLITE_OPEN_READONLY);
}

void fail(sqlite3* database, std::string_view context) {
    throw Error(std::string(context) + sqlite3_errmsg(database));
}

StatementPtr prepare(sqlite3* database, const char* sql, std::string_view context) {
    sqlite3_stmt* prepared = nullptr;
    const int result = sqlite3_prepare_v2(database, sql, -1, &prepared, nullptr);
    StatementPtr statement(prepared);
    if (result != SQLITE_OK) fail(database, context);
    return statement;
}

bool step(sqlite3_stmt* statement, std::string_view context) {
    if (statement == nullptr) return false;
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(sqlite3_db_handle(statement), context);
}

std::string columnText(sqlite3_stmt* statement, int column) {
    // The text is fetched before its size, because the fetch may convert the value and change its
    // byte count.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return bytes == nullptr
               ? std::string()
               : std::string(bytes,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

} // namespace halvix::sqlite
