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

} // namespace

Value nativeValue(std::string name, std::optional<std::size_t> arity, NativeImplementation body) {
    return Value(
        CallablePtr(std::make_shared<NativeFunction>(std::move(name), arity, std::move(body))));
}

Value makeDatabaseObject(std::shared_ptr<const SqlDatabase> database, Object members) {
    members.emplace("exec", databaseMethod(database, "db.exec", SqlMethod::Exec));
    members.emplace("query", databaseMethod(database, "db.query", SqlMethod::Query));
    members.emplace("scalar", databaseMethod(database, "db.scalar", SqlMethod::Scalar));
    return Value(std::move(members));
}

void unsupportedParameter(std::string_view engine, const SourceSpan& span) {
    throw RuntimeError(
        std::string(engine) + " parameters must be nil, integers, booleans, or strings.", span);
}

void ThreadConnection::noteUse() {
    if (noted_) return;
    noted_ = true;
    tUsedConnections.push_back(this);
}

bool endRequestTransactions() {
    bool rolledBack = false;
    for (ThreadConnection* connection : tUsedConnections) {
        connection->noted_ = false;
        if (connection->rollBackOpenTransaction()) rolledBack = true;
    }
    tUsedConnections.clear();
    return rolledBack;
}

} // namespace halvix
