#include "runtime/database_object.hpp"

#include "base/scoped_timer.hpp"
#include "lang/interpreter.hpp"

#include <vector>

namespace halvix {
namespace {

// The connections the running request used; at most one entry for each
// connection the thread keeps.
thread_local std::vector<ThreadConnection*> tUsedConnections;

Value databaseMethod(const std::shared_ptr<const SqlDatabase>& database, std::string name,
                     SqlMethod method) {
    const std::string usage = name + "() expects a SQL string and optional parameters.";
    return nativeValue(
        std::move(name), std::nullopt,
        [database, usage, method](Interpreter& interpreter, const std::vector<Value>& arguments,
                                  const SourceSpan& span) {
            if (arguments.empty() || arguments.size() > 2 || !arguments[0].isString()) {
                throw RuntimeError(usage, span);
            }
            const ScopedMicrosecondTimer timer(interpreter.timings().databaseMicros);
            return database->run(method, arguments[0].asString(),
                                 arguments.size() == 2 ? arguments[1] : Value(), span);
        });
}

// db.transaction(work): BEGIN, work(), COMMIT, on the thread's connection
// that every method of this database uses. Whatever leaves work early (an
// error, the time budget, a break) rolls back first and then goes on; a
// failed ROLLBACK gives way to it, and the request's end rolls back what is
// still open.
Value transactionMethod(const std::shared_ptr<const SqlDatabase>& database) {
    return nativeValue(
        "db.transaction", 1,
        [database](Interpreter& interpreter, const std::vector<Value>& arguments,
                   const SourceSpan& span) {
            const Value& work = arguments[0];
            if (!work.isCallable() || work.asCallable()->arity().value_or(0) != 0) {
                throw RuntimeError("db.transaction() expects a function without parameters.", span);
            }
            const auto control = [&](const char* sql) {
                const ScopedMicrosecondTimer timer(interpreter.timings().databaseMicros);
                (void)database->run(SqlMethod::Exec, sql, Value(), span);
            };
            control("BEGIN");
            Value result;
            try {
                result = work.asCallable()->call(interpreter, {}, span);
            } catch (...) {
                try {
                    control("ROLLBACK");
                } catch (const std::exception&) {}
                throw;
            }
            control("COMMIT");
            return result;
        });
}

} // namespace

Value nativeValue(std::string name, std::optional<std::size_t> arity, NativeImplementation body) {
    return Value(CallablePtr(makeRef<NativeFunction>(std::move(name), arity, std::move(body))));
}

Value makeDatabaseObject(std::shared_ptr<const SqlDatabase> database, Object members) {
    members.emplace("exec", databaseMethod(database, "db.exec", SqlMethod::Exec));
    members.emplace("query", databaseMethod(database, "db.query", SqlMethod::Query));
    members.emplace("scalar", databaseMethod(database, "db.scalar", SqlMethod::Scalar));
    members.emplace("transaction", transactionMethod(database));
    return Value(std::move(members));
}

void unsupportedParameter(std::string_view engine, const SourceSpan& span) {
    throw RuntimeError(
        std::string(engine) + " parameters must be nil, numbers, booleans, or strings.", span);
}

void ThreadConnection::noteUse() {
    if (noted_) return;
    noted_ = true;
    // A raw pointer: the connection must stay alive and unmoved until `endRequestTransactions`
    // clears the list.
    tUsedConnections.push_back(this);
}

bool endRequestTransactions() {
    bool rolledBack = false;
    for (ThreadConnection* connection : tUsedConnections) {
        // Reset so that the next request's first use lists the connection again.
        connection->noted_ = false;
        if (connection->rollBackOpenTransaction()) rolledBack = true;
    }
    tUsedConnections.clear();
    return rolledBack;
}

} // namespace halvix
