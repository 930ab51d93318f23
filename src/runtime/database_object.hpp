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

// The object scripts hold: `members` with exec, scalar and query beside
// them, which check their arguments and count their time on the database
// clock the same way for every engine.
[[nodiscard]] Value makeDatabaseObject(std::shared_ptr<const SqlDatabase> database, Object members);

// A native function value.
[[nodiscard]] Value nativeValue(std::string name, std::optional<std::size_t> arity,
                                NativeImplementation body);

// Microseconds this thread has spent in database calls since the last reset.
[[nodiscard]] std::uint64_t databaseTimeMicros();
void resetDatabaseTime();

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
