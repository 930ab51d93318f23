#include "runtime/sqlite_module.hpp"

#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/scoped_timer.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace halvix {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMilliseconds = 5000;

// What sqlite.open returns: immutable, so any thread may use it.
struct SQLiteDatabase {
    fs::path path;
};

struct SQLiteConnection {
    sqlite3* handle = nullptr;
    std::string path;

    SQLiteConnection(sqlite3* connection, std::string databasePath)
        : handle(connection), path(std::move(databasePath)) {}
    ~SQLiteConnection() { sqlite3_close_v2(handle); }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;
};

using ConnectionPtr = std::shared_ptr<SQLiteConnection>;

// Destroyed with the thread, closing its connections.
thread_local std::unordered_map<std::string, ConnectionPtr> tConnections;
thread_local std::uint64_t tDatabaseMicros = 0;

ConnectionPtr openConnection(const fs::path& path, const std::string& key) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            throw std::runtime_error("Unable to create database directory: " + folder.string());
    }
    sqlite3* handle = nullptr;
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
        const std::string message =
            handle != nullptr ? sqlite3_errmsg(handle) : "unknown SQLite error";
        sqlite3_close(handle);
        throw std::runtime_error("Unable to open SQLite database '" + key + "': " + message);
    }
    auto connection = std::make_shared<SQLiteConnection>(handle, key);
    for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
                               "PRAGMA foreign_keys = ON;"}) {
        sqlite3_exec(handle, pragma, nullptr, nullptr, nullptr);
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
    return connection;
}

ConnectionPtr connectionFor(const SQLiteDatabase& database) {
    const std::string key = database.path.string();
    if (const auto found = tConnections.find(key); found != tConnections.end())
        return found->second;
    ConnectionPtr connection = openConnection(database.path, key);
    tConnections.insert_or_assign(key, connection);
    return connection;
}

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// One SQL statement of one method call, finalized however the call ends.
// SQL that holds no statement (blank, or only comments) runs as a statement
// without rows.
class Statement {
public:
    Statement(sqlite3* connection, const std::string& sql, const SourceSpan& span)
        : connection_(connection), span_(span) {
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
            sqlite3_finalize(prepared);
            throw RuntimeError("SQLite prepare failed: " + std::string(sqlite3_errmsg(connection)),
                               span);
        }
        statement_.reset(prepared);
    }

    void bindParameters(const Value& parameters) {
        if (parameters.isNil() || !statement_) return;
        const int count = sqlite3_bind_parameter_count(statement_.get());
        if (parameters.isArray()) {
            const Array& values = *parameters.asArray();
            if (static_cast<std::size_t>(count) != values.size())
                fail("SQLite parameter count mismatch.");
            for (int i = 0; i < count; ++i) bindValue(i + 1, values[static_cast<std::size_t>(i)]);
        } else if (parameters.isObject()) {
            for (int i = 1; i <= count; ++i) bindValue(i, namedValue(*parameters.asObject(), i));
        } else {
            fail("SQLite parameters must be an array or object.");
        }
    }

    // Advances to the next row: true for a row, false when done. Any
    // other result is an error with `failure` before SQLite's message.
    bool step(std::string_view failure) {
        if (!statement_) return false;
        const int result = sqlite3_step(statement_.get());
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        fail(std::string(failure) + sqlite3_errmsg(connection_));
    }

    [[nodiscard]] int columnCount() const { return sqlite3_column_count(statement_.get()); }
    [[nodiscard]] std::string columnName(int column) const {
        return sqlite3_column_name(statement_.get(), column);
    }

    [[nodiscard]] Value columnValue(int column) const {
        sqlite3_stmt* statement = statement_.get();
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
        case SQLITE_TEXT:
            // SQLite renders a float as its text; text stops at a zero byte.
            return std::string(
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        case SQLITE_BLOB: {
            const void* bytes = sqlite3_column_blob(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
        }
        default: return Value();
        }
    }

    [[nodiscard]] const SourceSpan& span() const { return span_; }

private:
    [[noreturn]] void fail(const std::string& message) const { throw RuntimeError(message, span_); }

    const Value& namedValue(const Object& members, int index) const {
        const char* rawName = sqlite3_bind_parameter_name(statement_.get(), index);
        if (rawName == nullptr || *rawName == '\0')
            fail("Positional SQLite parameters require an array.");
        std::string_view name = rawName;
        if (name.front() == '$' || name.front() == ':' || name.front() == '@')
            name.remove_prefix(1);
        const auto found = members.find(std::string(name));
        if (found == members.end()) {
            fail("Missing SQLite named parameter '" + std::string(name) + "'.");
        }
        return found->second;
    }

    void bindValue(int index, const Value& value) const {
        sqlite3_stmt* statement = statement_.get();
        int result = SQLITE_OK;
        switch (value.kind()) {
        case ValueKind::Nil: result = sqlite3_bind_null(statement, index); break;
        case ValueKind::Integer:
            result = sqlite3_bind_int64(statement, index, value.asInteger());
            break;
        case ValueKind::Boolean:
            result = sqlite3_bind_int64(statement, index, value.asBool() ? 1 : 0);
            break;
        case ValueKind::String:
            result =
                sqlite3_bind_text(statement, index, value.asString().c_str(), -1, SQLITE_TRANSIENT);
            break;
        default: fail("SQLite parameters must be nil, integers, booleans, or strings.");
        }
        if (result != SQLITE_OK) fail("SQLite bind failed.");
    }

    sqlite3* connection_;
    SourceSpan span_;
    StatementPtr statement_;
};

using DatabasePtr = std::shared_ptr<const SQLiteDatabase>;
using MethodBody = Value (*)(Statement&, sqlite3*);

Value runExec(Statement& statement, sqlite3* connection) {
    while (statement.step("SQLite exec failed: ")) {}
    return static_cast<std::int64_t>(sqlite3_changes64(connection));
}

Value runScalar(Statement& statement, sqlite3*) {
    return statement.step("SQLite scalar query failed: ") ? statement.columnValue(0) : Value();
}

Value runQuery(Statement& statement, sqlite3*) {
    Array rows;
    while (statement.step("SQLite query failed: ")) {
        Object row;
        const int columns = statement.columnCount();
        for (int column = 0; column < columns; ++column) {
            row.insert_or_assign(statement.columnName(column), statement.columnValue(column));
        }
        rows.emplace_back(std::move(row));
        requireMembersFit(rows.size(), statement.span());
    }
    return Value(std::move(rows));
}

// The common start of exec, scalar and query, then `body`.
Value runMethod(const SQLiteDatabase& database, const std::vector<Value>& arguments,
                const SourceSpan& span, std::string_view usage, MethodBody body) {
    if (arguments.empty() || arguments.size() > 2 || !arguments[0].isString()) {
        throw RuntimeError(std::string(usage), span);
    }
    const ConnectionPtr connection = connectionFor(database);
    const ScopedMicrosecondTimer timer(tDatabaseMicros);
    Statement statement(connection->handle, arguments[0].asString(), span);
    statement.bindParameters(arguments.size() == 2 ? arguments[1] : Value());
    return body(statement, connection->handle);
}

Value nativeValue(std::string name, std::optional<std::size_t> arity, NativeImplementation body) {
    return Value(
        CallablePtr(std::make_shared<NativeFunction>(std::move(name), arity, std::move(body))));
}

Value databaseMethod(const DatabasePtr& database, std::string name, std::string_view usage,
                     MethodBody body) {
    return nativeValue(std::move(name), std::nullopt,
                       [database, usage, body](Interpreter&, const std::vector<Value>& arguments,
                                               const SourceSpan& span) {
                           return runMethod(*database, arguments, span, usage, body);
                       });
}

Value openDatabase(Interpreter&, const std::vector<Value>& arguments, const SourceSpan& span) {
    if (!arguments[0].isString()) {
        throw RuntimeError("sqlite.open() expects a database path string.", span);
    }
    const auto database =
        std::make_shared<const SQLiteDatabase>(SQLiteDatabase{arguments[0].asString()});
    Object members;
    members.emplace("path", Value(database->path.generic_string()));
    members.emplace(
        "exec", databaseMethod(database, "db.exec",
                               "db.exec() expects a SQL string and optional parameters.", runExec));
    members.emplace("query",
                    databaseMethod(database, "db.query",
                                   "db.query() expects a SQL string and optional parameters.",
                                   runQuery));
    members.emplace("scalar",
                    databaseMethod(database, "db.scalar",
                                   "db.scalar() expects a SQL string and optional parameters.",
                                   runScalar));
    return Value(std::move(members));
}

} // namespace

void registerSqliteModule(Interpreter& interpreter) {
    Object module;
    module.emplace("open", nativeValue("sqlite.open", 1, openDatabase));
    interpreter.defineGlobal("sqlite", Value(std::move(module)), true);
}

std::uint64_t databaseTimeMicros() { return tDatabaseMicros; }

void resetDatabaseTime() { tDatabaseMicros = 0; }

} // namespace halvix
