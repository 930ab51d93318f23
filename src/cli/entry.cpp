#include "cli/entry.hpp"

#include "cli/logger.hpp"
#include "cli/options.hpp"
#include "runtime/identity.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>

namespace halvix {

std::atomic<std::atomic<bool>*> activeStopFlag{nullptr};

namespace {

static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the SIGINT handler may only touch lock-free atomics");

void onInterrupt(int) {
    if (std::atomic<bool>* flag = activeStopFlag.load()) flag->store(true);
}

// Stands in for commands whose operations are not part of the program yet.
[[noreturn]] void commandNotAvailable(CommandKind kind) {
    throw std::runtime_error("The '" + std::string(commandName(kind)) +
                             "' command is not available yet.");
}

// Runs a long-running server command with Ctrl+C wired to its stop flag.
int runServerCommand(CommandKind kind) {
    std::atomic<bool> stopFlag{false};
    const StopSignalScope scope(stopFlag);
    commandNotAvailable(kind);
}

int runCommand(const CLIOptions& options, std::ostream& out, std::string_view programName) {
    switch (options.kind) {
    case CommandKind::Version: out << kRuntimeName << ' ' << kRuntimeVersion << '\n'; return 0;
    case CommandKind::Help: printUsage(out, programName); return 0;
    case CommandKind::Start:
    case CommandKind::Serve: return runServerCommand(options.kind);
    default: commandNotAvailable(options.kind);
    }
}

} // namespace

StopSignalScope::StopSignalScope(std::atomic<bool>& stopFlag)
    : binding_(stopFlag), handler_(SIGINT, onInterrupt) {}

int runCli(int argc, const char* const* argv, std::ostream& out) {
    Logger logger(out);
    const std::string_view programName = argc > 0 ? argv[0] : "halvix";
    try {
        return runCommand(parseArguments(argc, argv), out, programName);
    } catch (const CLIUsageError& error) {
        logger.error(error.what());
        out << '\n';
        printUsage(out, programName);
        return 1;
    } catch (const std::exception& error) {
        logger.error(error.what());
        return 1;
    }
}

} // namespace halvix
