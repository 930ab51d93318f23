#include "runtime/sqlite_module.hpp"

#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/database_object.hpp"
#include "runtime/sqlite.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace halvix {
namespace {

namespace fs = std::filesystem;

// SQLite waits up to this long for a lock held by another connection before it reports the
// database busy.
constexpr int kBusyTimeoutMilliseconds = 5000;

// One database file as this thread keeps it open.
class SqliteConnection final : public ThreadConnection {
public:
    // The open connection, reopened when a failed rollback closed it.
    sqlite3* use(const fs::path& path) {
        if (!database_) database_ = open(path);
        noteUse();
        return database_.get();
    }

private:
    // Runs for each new connection, reopened ones included, since foreign key enforcement and the
    // busy timeout belong to the connection and are not stored in the file.
    static sqlite::DatabasePtr open(const fs::path& path) {
        sqlite::DatabasePtr database = sqlite::open(path);
        sqlite3* handle = database.get();
        for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
                                   "PRAGMA foreign_keys = ON;"}) {
            sqlite3_exec(handle, pragma, nullptr, nullptr, nullptr);
        }
        sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
        return database;
    }

    // Returns true when a transaction was open, whether ROLLBACK ended it or closing the
    // connection did. Autocommit is off while a transaction is open, so a nonzero value means
    // there is nothing to undo.
    bool rollBackOpenTransaction() override {
        sqlite3* handle = database_.get();
        if (handle == nullptr || sqlite3_get_autocommit(handle) != 0) return false;
        if (sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_get_autocommit(handle) == 0) {
            database_.reset(); // closing ends the transaction
        }
        return true;
    }

    sqlite::DatabasePtr database_;
};

// Destroyed with the thread, closing its connections.
thread_local std::unordered_map<std::string, SqliteConnection> tConnections;

sqlite3* connectionFor(const fs::path& path) {
    return useThreadConnection(tConnections, path.string(),
                               [&](SqliteConnection& connection) { return connection.use(path); });
}

// One SQL statement of one method call, finalized however the call ends.
// SQL that holds no statement (blank, or only comments) runs as a statement
// without rows.
class Statement {
public:
    Statement(sqlite3* connection, const std::string& sql, const SourceSpan& span)
        : span_(span), statement_(located([&] {
              return sqlite::prepare(connection, sql.c_str(), "SQLite prepare failed: ");
          })) {}

    void bind(const Value& parameters) {
        // Without a statement there are no placeholders, so the parameters are left unread.
        if (!statement_) return;
        bindParameters(
            parameters, sqlite3_bind_parameter_count(statement_.get()), "SQLite", span_,
            [this](int index) { return parameterName(index); },
            [this](int index, const Value& value) { bindValue(index, value); });
    }

    // Advances to the next row: true for a row, false when done. Any
    // other result is an error with `failure` before SQLite's message.
    bool step(std::string_view failure) {
        return located([&] { return sqlite::step(statement_.get(), failure); });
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
        case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
        case SQLITE_TEXT:
            // Text stops at a zero byte.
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
    // SQLite's failures as errors at the call in the script.
    template <typename Call>
    auto located(Call call) const -> decltype(call()) {
        try {
            return call();
        } catch (const sqlite::Error& error) {
            throw RuntimeError(error.what(), span_);
        }
    }

    // The parameter's name without its $, : or @ ("?2" stays as it is);
    // "" for a bare ?.
    [[nodiscard]] std::string_view parameterName(int index) const {
        const char* rawName = sqlite3_bind_parameter_name(statement_.get(), index);
        if (rawName == nullptr) return {};
        std::string_view name = rawName;
        if (!name.empty() && (name.front() == '$' || name.front() == ':' || name.front() == '@'))
            name.remove_prefix(1);
        return name;
    }

    void bindValue(int index, const Value& value) const {
        sqlite3_stmt* statement = statement_.get();
        int result = SQLITE_OK;
        switch (value.kind()) {
        case ValueKind::Nil: result = sqlite3_bind_null(statement, index); break;
        case ValueKind::Integer:
            result = sqlite3_bind_int64(statement, index, value.asInteger());
            break;
        case ValueKind::Float:
            result = sqlite3_bind_double(statement, index, value.asFloat());
            break;
        case ValueKind::Boolean:
            result = sqlite3_bind_int64(statement, index, value.asBool() ? 1 : 0);
            break;
        case ValueKind::String:
            result =
                sqlite3_bind_text(statement, index, value.asString().c_str(), -1, SQLITE_TRANSIENT);
            break;
        default: unsupportedParameter("SQLite", span_);
        }
        if (result != SQLITE_OK) throw RuntimeError("SQLite bind failed.", span_);
    }

    // Must stay declared before statement_: members are initialized in this order, and a failing
    // prepare already reads span_ to place its error.
    SourceSpan span_;
    sqlite::StatementPtr statement_;
};

// Steps to the end and discards any rows, such as those of an INSERT with RETURNING, before it
// reads the connection's count of changed rows.
Value runExec(Statement& statement, sqlite3* connection) {
    while (statement.step("SQLite exec failed: ")) {}
    return static_cast<std::int64_t>(sqlite3_changes64(connection));
}

// Steps once and reads only the first column. Nil stands both for no row and for a NULL in that
// column; further rows are never fetched.
Value runScalar(Statement& statement) {
    return statement.step("SQLite scalar query failed: ") ? statement.columnValue(0) : Value();
}

// Builds one object per row, keyed by column name. When two columns share a name the later one
// wins, so SELECT 1 AS a, 2 AS a gives one member holding 2.
Value runQuery(Statement& statement) {
    Array rows;
    while (statement.step("SQLite query failed: ")) {
        Object row;
        const int columns = statement.columnCount();
        for (int column = 0; column < columns; ++column) {
            row.insert_or_assign(statement.columnName(column), statement.columnValue(column));
        }
        rows.emplace_back(std::move(row));
        // Checked after each row, so that a result too large stops while it is read instead of
        // being collected whole.
        requireMembersFit(rows.size(), statement.span());
    }
    return Value(std::move(rows));
}

// What sqlite.open returns: immutable, so any thread may use it.
class SQLiteDatabase final : public SqlDatabase {
public:
    explicit SQLiteDatabase(fs::path path) : path_(std::move(path)) {}

    // The connection is looked up on each call, because calls may come from different threads and
    // a failed rollback may have closed it. The Statement is local, so it is finalized when the
    // call ends, even by an exception.
    Value run(SqlMethod method, const std::string& sql, const Value& parameters,
              const SourceSpan& span) const override {
        sqlite3* connection = connectionFor(path_);
        Statement statement(connection, sql, span);
        statement.bind(parameters);
        switch (method) {
        case SqlMethod::Exec: return runExec(statement, connection);
        case SqlMethod::Scalar: return runScalar(statement);
        case SqlMethod::Query: return runQuery(statement);
        }
        return Value();
    }

private:
    fs::path path_;
};

Value openDatabase(Interpreter&, const std::vector<Value>& arguments, const SourceSpan& span) {
    if (!arguments[0].isString()) {
        throw RuntimeError("sqlite.open() expects a database path string.", span);
    }
    Object members;
    members.emplace("path", Value(fs::path(arguments[0].asString()).generic_string()));
    return makeDatabaseObject(std::make_shared<const SQLiteDatabase>(
                                  SqliteFileRedirect::resolve(arguments[0].asString())),
                              std::move(members));
}

thread_local const SqliteFileRedirect* currentRedirect = nullptr;

fs::path comparable(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    return error ? fs::absolute(path).lexically_normal() : resolved;
}

} // namespace

SqliteFileRedirect::SqliteFileRedirect(const fs::path& from, fs::path to)
    : from_(comparable(from)), to_(std::move(to)), outer_(currentRedirect) {
    currentRedirect = this;
}

SqliteFileRedirect::~SqliteFileRedirect() { currentRedirect = outer_; }

fs::path SqliteFileRedirect::resolve(const fs::path& path) {
    if (currentRedirect == nullptr || comparable(path) != currentRedirect->from_) return path;
    return currentRedirect->to_;
}

// Adding a module function takes a native body and one more member here.
void registerSqliteModule(Interpreter& interpreter) {
    Object module;
    module.emplace("open", nativeValue("sqlite.open", 1, openDatabase));
    interpreter.defineGlobal("sqlite", Value(std::move(module)), true);
}

} // namespace halvix
