#include "runtime/postgres_module.hpp"

#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/database_object.hpp"
#include "runtime/postgres_connection.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>

namespace halvix {
namespace {

// Type identifiers from PostgreSQL's catalogue (pg_type.h).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr std::string_view kEngine = "PostgreSQL";

bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the text quoted by sql[start] ends (just past its closing quote, or
// the end). A doubled quote stands for itself; `backslashEscapes` for E'...'.
std::size_t endOfQuoted(std::string_view sql, std::size_t start, bool backslashEscapes) {
    const char quote = sql[start];
    // 'it''s' is read as one text: the doubled quote at offset 3 is stepped over and the result is
    // offset 7.
    for (std::size_t i = start + 1; i < sql.size(); ++i) {
        if (backslashEscapes && sql[i] == '\\') {
            // Skip the escaped byte too, so that \' does not end the text.
            ++i;
        } else if (sql[i] == quote) {
            if (i + 1 < sql.size() && sql[i + 1] == quote) {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return sql.size();
}

// Block comments nest in PostgreSQL.
std::size_t endOfBlockComment(std::string_view sql, std::size_t start) {
    int depth = 0;
    for (std::size_t i = start; i + 1 < sql.size(); ++i) {
        if (sql[i] == '/' && sql[i + 1] == '*') {
            ++depth;
            ++i;
        } else if (sql[i] == '*' && sql[i + 1] == '/') {
            ++i;
            if (--depth == 0) return i + 1;
        }
    }
    return sql.size();
}

std::size_t endOfIdentifier(std::string_view sql, std::size_t start) {
    while (start < sql.size() && isIdentifierPart(sql[start])) ++start;
    return start;
}

// Builds the rewritten SQL and the parameter names side by side. A parameter's number is its index
// in names plus one, so a name must be added before its number is written.
class PlaceholderWriter {
public:
    void copy(std::string_view text) { result_.text += text; }
    void positional() {
        // The empty name never equals one passed to named(), whose callers pass at least one
        // character, so each ? gets a slot of its own.
        result_.names.emplace_back();
        number(result_.names.size());
    }
    // A name used twice is one parameter.
    void named(std::string_view name) {
        const auto found = std::find(result_.names.begin(), result_.names.end(), name);
        if (found == result_.names.end()) {
            result_.names.emplace_back(name);
            number(result_.names.size());
        } else {
            number(static_cast<std::size_t>(found - result_.names.begin()) + 1);
        }
    }
    // An existing $n: the statement takes at least n parameters.
    void numbered(std::string_view text, std::size_t slot) {
        copy(text);
        highestNumbered_ = std::max(highestNumbered_, slot);
    }
    PlaceholderSql finish() {
        // With $3 as the highest number and no other parameters, names grows to three empty
        // entries, so that three values are bound.
        if (result_.names.size() < highestNumbered_) result_.names.resize(highestNumbered_);
        return std::move(result_);
    }

private:
    void number(std::size_t slot) {
        result_.text += '$';
        result_.text += std::to_string(slot);
    }

    PlaceholderSql result_;
    std::size_t highestNumbered_ = 0;
};

std::size_t slotNumber(std::string_view digits) {
    std::size_t slot = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    return slot;
}

// A `$` at sql[i]: $n, a dollar-quoted body, a $name parameter, or itself.
std::size_t writeDollar(std::string_view sql, std::size_t i, PlaceholderWriter& out) {
    std::size_t end = i + 1;
    // A dollar-quote tag cannot begin with a digit, so digits here are a parameter number.
    if (end < sql.size() && isDigit(sql[end])) {
        while (end < sql.size() && isDigit(sql[end])) ++end;
        out.numbered(sql.substr(i, end - i), slotNumber(sql.substr(i + 1, end - i - 1)));
        return end;
    }
    if (end < sql.size() && isIdentifierStart(sql[end])) end = endOfIdentifier(sql, end);
    // The byte after the identifier decides: $fn$ opens a quoted body, $fn followed by anything
    // else is a parameter. For $$ the identifier is empty.
    if (end < sql.size() && sql[end] == '$') {
        const std::string_view tag = sql.substr(i, end + 1 - i);
        // The body ends at the same tag, both dollars included, so a $b$ inside $a$ ... $a$ is
        // plain text. Without a closing tag the rest of the SQL is copied.
        const std::size_t close = sql.find(tag, end + 1);
        const std::size_t stop = close == std::string_view::npos ? sql.size() : close + tag.size();
        out.copy(sql.substr(i, stop - i));
        return stop;
    }
    if (end > i + 1) {
        out.named(sql.substr(i + 1, end - i - 1));
        return end;
    }
    out.copy("$");
    return i + 1;
}

// Whether the quote at sql[i] opens an E'...' string.
bool opensEscapeString(std::string_view sql, std::size_t i) {
    // The E must stand alone: in E'a\'b' the backslash escapes, while in type'...' the e only ends
    // a word.
    return i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
           (i < 2 || !isIdentifierPart(sql[i - 2]));
}

} // namespace

// Walks the SQL once, copying what cannot hold a parameter as whole pieces. For example, a = ? AND
// b = :x OR c = :x becomes a = $1 AND b = $2 OR c = $2, with the names "" and "x".
PlaceholderSql numberPlaceholders(std::string_view sql) {
    PlaceholderWriter out;
    std::size_t i = 0;
    // A zero at the end of the text matches none of the tests below, so they need no bounds check.
    const auto next = [&](std::size_t at) { return at + 1 < sql.size() ? sql[at + 1] : '\0'; };
    while (i < sql.size()) {
        const char c = sql[i];
        std::size_t end = i + 1;
        if (c == '\'' || c == '"') {
            end = endOfQuoted(sql, i, c == '\'' && opensEscapeString(sql, i));
        } else if (c == '-' && next(i) == '-') {
            end = std::min(sql.find('\n', i), sql.size());
        } else if (c == '/' && next(i) == '*') {
            end = endOfBlockComment(sql, i);
        } else if (c == ':' && next(i) == ':') {
            // Both colons go at once; the second alone would make ::int a parameter named int.
            end = i + 2;
        } else if (c == '$') {
            i = writeDollar(sql, i, out);
            continue;
        } else if ((c == ':' || c == '@') && isIdentifierStart(next(i))) {
            end = endOfIdentifier(sql, i + 1);
            out.named(sql.substr(i + 1, end - i - 1));
            i = end;
            continue;
        } else if (c == '?') {
            out.positional();
            i = end;
            continue;
        }
        out.copy(sql.substr(i, end - i));
        i = end;
    }
    return out.finish();
}

namespace {

// One server as this thread keeps it connected.
class PostgresThreadConnection final : public ThreadConnection {
public:
    // The connection, made again when it broke or a failed rollback closed it.
    PGconn* use(const std::string& url) {
        // PQstatus gives the last known state without asking the server, so a connection lost
        // while idle shows only after a statement has failed on it.
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            connection_ = connectPostgres(url);
        }
        noteUse();
        return connection_.get();
    }

private:
    // True when a ROLLBACK was sent, even if it failed and the connection was dropped; false when
    // there was nothing to roll back or the connection was closed instead.
    bool rollBackOpenTransaction() override {
        PGconn* connection = connection_.get();
        if (connection == nullptr) return false;
        switch (PQtransactionStatus(connection)) {
        case PQTRANS_IDLE: return false;
        case PQTRANS_INTRANS:
        case PQTRANS_INERROR: break;
        default:
            // Broken (or, never with the synchronous calls used here, busy):
            // the server ends whatever it held when the connection closes.
            connection_.reset();
            return false;
        }
        const PostgresResult result(PQexec(connection, "ROLLBACK"));
        // A connection still inside a transaction would carry it into the thread's next statement;
        // closing it makes use() connect afresh.
        if (!postgresSucceeded(result.get()) || PQtransactionStatus(connection) != PQTRANS_IDLE) {
            connection_.reset();
        }
        return true;
    }

    PostgresConnection connection_;
};

// Destroyed with the thread, closing its connections.
thread_local std::unordered_map<std::string, PostgresThreadConnection> tConnections;

PGconn* connectionFor(const std::string& url, const SourceSpan& span) {
    try {
        return useThreadConnection(tConnections, url, [&](PostgresThreadConnection& connection) {
            return connection.use(url);
        });
    } catch (const std::runtime_error& error) {
        throw RuntimeError(error.what(), span);
    }
}

// Parameters as the text PostgreSQL reads them, their type left to the
// server to infer from where they stand (as a literal's would be).
class ParameterTexts {
public:
    // Both vectors get their full size here and are not resized after, because pointers_ refers to
    // the characters held in texts_.
    ParameterTexts(const PlaceholderSql& sql, const Value& parameters, const SourceSpan& span)
        : texts_(sql.names.size()), pointers_(sql.names.size(), nullptr) {
        bindParameters(
            parameters, static_cast<int>(sql.names.size()), kEngine, span,
            [&sql](int index) {
                return std::string_view(sql.names[static_cast<std::size_t>(index - 1)]);
            },
            [&](int index, const Value& value) {
                set(static_cast<std::size_t>(index - 1), value, span);
            });
    }
    [[nodiscard]] int count() const { return static_cast<int>(pointers_.size()); }
    [[nodiscard]] const char* const* values() const { return pointers_.data(); }

private:
    void set(std::size_t slot, const Value& value, const SourceSpan& span) {
        switch (value.kind()) {
        case ValueKind::Nil: return; // stays a null pointer: NULL
        case ValueKind::Integer: texts_[slot] = std::to_string(value.asInteger()); break;
        // The float text form reads back as the same double in PostgreSQL.
        case ValueKind::Float: texts_[slot] = value.toString(); break;
        // 1 and 0 read as true and false in a boolean column, and as
        // numbers elsewhere, as SQLite stores them.
        case ValueKind::Boolean: texts_[slot] = value.asBool() ? "1" : "0"; break;
        case ValueKind::String:
            if (value.asString().find('\0') != std::string::npos) {
                throw RuntimeError("PostgreSQL parameters cannot hold a zero byte.", span);
            }
            texts_[slot] = value.asString();
            break;
        default: unsupportedParameter(kEngine, span);
        }
        pointers_[slot] = texts_[slot].c_str();
    }

    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

// Gives 0 for text without a leading number, such as the empty string PQcmdTuples returns for
// CREATE TABLE.
std::int64_t integerOf(const char* text) {
    std::int64_t number = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), number);
    return number;
}

// PostgreSQL writes a real or double precision in the shortest form that
// reads back exactly, or as Infinity, -Infinity or NaN.
double floatOf(std::string_view text) {
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

// Integers as integers, real and double precision as floats, booleans as 1
// and 0, bytea as its bytes, NULL as nil, and everything else as
// PostgreSQL's text for it: numeric keeps all its digits as text.
Value columnValue(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column) != 0) return Value();
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return integerOf(text);
    case kFloat4Oid:
    case kFloat8Oid: return floatOf(text);
    case kBoolOid: return static_cast<std::int64_t>(text[0] == 't' ? 1 : 0);
    case kByteaOid: {
        std::size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        std::string value(reinterpret_cast<const char*>(bytes), size);
        PQfreemem(bytes);
        return value;
    }
    default: return std::string(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
    }
}

Value rowsOf(const PGresult* result, const SourceSpan& span) {
    const int rowCount = PQntuples(result);
    const int columnCount = PQnfields(result);
    requireMembersFit(static_cast<std::size_t>(rowCount), span);
    Array rows;
    rows.reserve(static_cast<std::size_t>(rowCount));
    for (int row = 0; row < rowCount; ++row) {
        Object members;
        for (int column = 0; column < columnCount; ++column) {
            // Of several columns with one name, the last one's value stays.
            members.insert_or_assign(PQfname(result, column), columnValue(result, row, column));
        }
        rows.emplace_back(std::move(members));
    }
    return Value(std::move(rows));
}

std::string_view failurePrefix(SqlMethod method) {
    switch (method) {
    case SqlMethod::Exec: return "PostgreSQL exec failed: ";
    case SqlMethod::Scalar: return "PostgreSQL scalar query failed: ";
    case SqlMethod::Query: return "PostgreSQL query failed: ";
    }
    return {};
}

// What postgres.open returns: immutable, so any thread may use it.
class PostgresDatabase final : public SqlDatabase {
public:
    explicit PostgresDatabase(std::string url) : url_(std::move(url)) {}

    Value run(SqlMethod method, const std::string& sql, const Value& parameters,
              const SourceSpan& span) const override {
        PGconn* connection = connectionFor(url_, span);
        const PlaceholderSql numbered = numberPlaceholders(sql);
        const ParameterTexts texts(numbered, parameters, span);
        // The null type list leaves types to the server, and the final 0 asks for results as text,
        // the form columnValue parses.
        const PostgresResult result(PQexecParams(connection, numbered.text.c_str(), texts.count(),
                                                 nullptr, texts.values(), nullptr, nullptr, 0));
        if (!postgresSucceeded(result.get())) {
            throw RuntimeError(
                std::string(failurePrefix(method)) + postgresError(result.get(), connection), span);
        }
        switch (method) {
        case SqlMethod::Exec: return integerOf(PQcmdTuples(result.get()));
        case SqlMethod::Scalar:
            // No row gives nil, the same as a NULL in the first column.
            return PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0
                       ? columnValue(result.get(), 0, 0)
                       : Value();
        case SqlMethod::Query: return rowsOf(result.get(), span);
        }
        return Value();
    }

private:
    std::string url_;
};

Value openDatabase(Interpreter&, const std::vector<Value>& arguments, const SourceSpan& span) {
    if (!arguments[0].isString()) {
        throw RuntimeError("postgres.open() expects a database URL string.", span);
    }
    Object members;
    // Scripts can read this member, so it gets the redacted URL; the full one stays inside
    // PostgresDatabase. Nothing connects here: an unreachable server shows at the first statement.
    members.emplace("url", Value(redactPassword(arguments[0].asString())));
    return makeDatabaseObject(std::make_shared<const PostgresDatabase>(arguments[0].asString()),
                              std::move(members));
}

} // namespace

void registerPostgresModule(Interpreter& interpreter) {
    Object module;
    module.emplace("open", nativeValue("postgres.open", 1, openDatabase));
    // Added after programs that may use the name: theirs replaces it.
    interpreter.defineGlobal("postgres", Value(std::move(module)), true,
                             Interpreter::Replaceable::Yes);
}

} // namespace halvix
