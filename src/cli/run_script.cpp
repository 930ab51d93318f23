#include "cli/run_script.hpp"

#include "hosts/script_project.hpp"
#include "lang/error_caret.hpp"
#include "lang/errors.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "runtime/script_exit.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace halvix {
namespace {

std::atomic<bool> interrupted{false};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the interrupt handler may only touch lock-free atomics");

// The first Ctrl+C stops the script at its next step; one that comes while
// it still runs (waiting on a read that the signal does not cut short)
// ends the process.
void onInterrupt(int) {
    if (interrupted.exchange(true)) std::_Exit(kScriptInterruptedStatus);
}

Value argumentsArray(const std::vector<std::string>& arguments) {
    auto array = makeRef<Array>();
    for (const std::string& argument : arguments) array->emplace_back(argument);
    return Value(std::move(array));
}

// A located error with the line it points at and a caret, as a route
// file's; the plain description when the file cannot be read again.
std::string errorReport(const std::exception& error) {
    const auto* located = dynamic_cast<const HalvixError*>(&error);
    if (located == nullptr || located->span().file == nullptr) return describeError(error);
    const std::string& file = *located->span().file;
    try {
        return formatParseError(file, RuntimeSession::readFileText(file), *located);
    } catch (const std::exception&) {
        return describeError(error);
    }
}

// What the script printed goes out before its error, so that the two
// streams keep their order on one terminal.
int runLoaded(RuntimeSession& session, const std::string& path, std::ostream& out,
              std::ostream& err) {
    try {
        session.loadSource(RuntimeSession::normalizePath(path).string(),
                           RuntimeSession::readFileText(path));
        return 0;
    } catch (const ScriptExit& exit) {
        return exit.status();
    } catch (const std::exception& error) {
        out.flush();
        err << errorReport(error) << '\n';
        return interrupted.load() ? kScriptInterruptedStatus : kScriptFailedStatus;
    }
}

} // namespace

int runScript(const RunOptions& options, std::ostream& out, std::ostream& err) {
    if (!platform::isRegularFile(options.scriptPath)) {
        throw CLIUsageError("Script not found: " + options.scriptPath);
    }
    const std::unique_ptr<server::WebApplication> project =
        server::makeScriptProject(std::cin, out);
    RuntimeSession& session = project->scriptSession();
    session.defineGlobal("args", argumentsArray(options.scriptArguments), true);
    defineExitBuiltin(session.interpreter(), ExitUse::EndsScript);
    interrupted.store(false);
    session.interpreter().setStopFlag(&interrupted);
    const platform::ScopedSignalHandler interrupt(SIGINT, onInterrupt);
    return runLoaded(session, options.scriptPath, out, err);
}

} // namespace halvix
