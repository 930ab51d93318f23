#include "runtime/script_exit.hpp"

#include "lang/errors.hpp"
#include "lang/interpreter.hpp"

#include <limits>

namespace halvix {
namespace {

using Arguments = std::vector<Value>;

Value refuseExit(Interpreter&, const Arguments&, const SourceSpan& span) {
    throw RuntimeError("exit() ends a script run by halvix run; a route returns instead.", span);
}

Value endScript(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (arguments.empty()) throw ScriptExit(0);
    const bool valid = arguments.size() == 1 && arguments[0].isInteger() &&
                       arguments[0].asInteger() >= 0 &&
                       arguments[0].asInteger() <= std::numeric_limits<std::uint8_t>::max();
    if (!valid) throw RuntimeError("exit() expects one integer status from 0 to 255.", span);
    throw ScriptExit(static_cast<std::uint8_t>(arguments[0].asInteger()));
}

} // namespace

void defineExitBuiltin(Interpreter& interpreter, ExitUse use) {
    interpreter.defineNative("exit", std::nullopt, use == ExitUse::EndsScript ? endScript : refuseExit,
                             Interpreter::Replaceable::Yes);
}

} // namespace halvix
