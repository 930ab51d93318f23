#pragma once

#include "lang/errors.hpp"
#include "lang/value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvix {

enum class SqlMethod { Exec, Scalar, Query };

// A database a script opened, whatever its engine: runs one SQL statement
// with its parameters for exec (rows changed), scalar (the first column of
// the first row, or nil) or query (every row as an object). Any thread.
class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    [[nodiscard]] virtual Value run(SqlMethod method, const std::string& sql,
                                    const Value& parameters, const SourceSpan& span) const = 0;
};

// The object scripts hold: `members` with exec, scalar, query and
// transaction beside them, which check their arguments and count their time
// in the calling interpreter's timings the same way for every engine.
[[nodiscard]] Value makeDatabaseObject(std::shared_ptr<const SqlDatabase> database, Object members);

// A native function value.
[[nodiscard]] Value nativeValue(std::string name, std::optional<std::size_t> arity,
                                NativeImplementation body);

// A connection this thread keeps from one request to the next. Its engine
// notes every use; when the request ends, a transaction the request left
// open on it is rolled back, so that the thread's next request starts
// clean instead of writing into it.
class ThreadConnection {
public:
    ThreadConnection(const ThreadConnection&) = delete;
    ThreadConnection& operator=(const ThreadConnection&) = delete;

    // Marks the connection as used by the running request (listed once).
    void noteUse();
    [[nodiscard]] bool inUse() const { return noted_; }

protected:
    ThreadConnection() = default;
    ~ThreadConnection() = default;

private:
    friend bool endRequestTransactions();

    // Rolls back a transaction left open and says whether there was one.
    // A connection that cannot roll back closes, so its next use reopens.
    virtual bool rollBackOpenTransaction() = 0;

    bool noted_ = false;
};

// What `use` makes of the thread's connection under `key` in `connections`
// (a map whose entries never move), made on first use. An entry whose use
// fails before the request noted it is not kept, so that names that never
// opened do not pile up; one the request's list holds stays.
template <typename Connections, typename Use>
auto useThreadConnection(Connections& connections, const std::string& key, Use use) {
    const auto entry = connections.try_emplace(key).first;
    try {
        return use(entry->second);
    } catch (...) {
        if (!entry->second.inUse()) connections.erase(entry);
        throw;
    }
}

// Ends the running request on this thread's connections: rolls back every
// transaction it left open on those it used, and says whether there was
// any. Costs nothing when the request used no database.
[[nodiscard]] bool endRequestTransactions();

// Hands a statement's `count` parameters (numbered from 1) to `bind`: from an
// array, in order; from an object, by the name `nameOf` gives for each
// ("" for a positional one). nil binds nothing. `engine` names the database
// in the messages.
template <typename NameOf, typename Bind>
void bindParameters(const Value& parameters, int count, std::string_view engine,
                    const SourceSpan& span, NameOf nameOf, Bind bind) {
    const auto fail = [&](std::string_view before, std::string_view after) {
        throw RuntimeError(std::string(before) + std::string(engine) + std::string(after), span);
    };
    if (parameters.isNil()) return;
    if (parameters.isArray()) {
        const Array& values = *parameters.asArray();
        if (static_cast<std::size_t>(count) != values.size())
            fail("", " parameter count mismatch.");
        for (int i = 1; i <= count; ++i) bind(i, values[static_cast<std::size_t>(i - 1)]);
    } else if (parameters.isObject()) {
        const Object& members = *parameters.asObject();
        for (int i = 1; i <= count; ++i) {
            const std::string_view name = nameOf(i);
            if (name.empty()) fail("Positional ", " parameters require an array.");
            const auto found = members.find(std::string(name));
            if (found == members.end()) {
                fail("Missing ", " named parameter '" + std::string(name) + "'.");
            }
            bind(i, found->second);
        }
    } else {
        fail("", " parameters must be an array or object.");
    }
}

// The message for a parameter of a kind no engine stores.
[[noreturn]] void unsupportedParameter(std::string_view engine, const SourceSpan& span);

} // namespace halvix
