#include "cli/entry.hpp"

#include "cli/build.hpp"
#include "cli/logger.hpp"
#include "cli/options.hpp"
#include "runtime/identity.hpp"
#include "server/dev_server.hpp"
#include "server/serve_server.hpp"

#include <csignal>
#include <exception>
#include <iostream>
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

// Runs a long-running server with Ctrl+C wired to its stop flag.
template <typename Server, typename Options>
int runServer(const Options& options, Logger& logger, std::ostream& out) {
    std::atomic<bool> stopFlag{false};
    const StopSignalScope scope(stopFlag);
    Server server(options, logger, stopFlag, std::cin, out);
    return server.run();
}

int runBuild(const BuildOptions& options, Logger& logger, std::ostream& out) {
    const BuildResult result = buildProject(options, std::cin, out);
    logger.ok("BUILD SUCCESS");
    logger.info("Output: " + result.outputPath.string());
    logger.build("Routes: " + std::to_string(result.routes.size()));
    logger.build("Views: " + std::to_string(result.views.size()));
    logger.build("Assets: " + std::to_string(result.assets.size()));
    logger.build("Snapshot: " + (result.outputPath / "halvix.snapshot.json").string());
    logger.build("Templates: " + (result.outputPath / "halvix.templates.json").string());
    return 0;
}

int runCommand(const CLIOptions& options, Logger& logger, std::ostream& out,
               std::string_view programName) {
    switch (options.kind) {
    case CommandKind::Version: out << kRuntimeName << ' ' << kRuntimeVersion << '\n'; return 0;
    case CommandKind::Help: printUsage(out, programName); return 0;
    case CommandKind::Start: return runServer<server::DevServer>(options.start, logger, out);
    case CommandKind::Serve: return runServer<server::ServeServer>(options.serve, logger, out);
    case CommandKind::Build: return runBuild(options.build, logger, out);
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
        return runCommand(parseArguments(argc, argv), logger, out, programName);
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
