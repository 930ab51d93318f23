#include "cli/entry.hpp"

#include "base/logger.hpp"
#include "cli/build.hpp"
#include "cli/console.hpp"
#include "cli/doctor.hpp"
#include "cli/migrations.hpp"
#include "cli/options.hpp"
#include "cli/package_install.hpp"
#include "cli/run_script.hpp"
#include "cli/scaffold.hpp"
#include "cli/test_runner.hpp"
#include "hosts/dev_server.hpp"
#include "hosts/serve_server.hpp"
#include "lang/errors.hpp"
#include "platform/files.hpp"
#include "platform/process_limits.hpp"
#include "runtime/identity.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvix {
namespace fs = std::filesystem;

std::atomic<std::atomic<bool>*> activeStopFlag{nullptr};
std::atomic<std::atomic<bool>*> activeReloadFlag{nullptr};

namespace {

// A lock inside a handler could deadlock, because the signal may interrupt the very thread that
// holds it.
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the stop signal handler may only touch lock-free atomics");

// The handler just sets the flag. Logging or closing connections is not allowed in signal context
// and is left to the server, which holds the same flag.
void onStopSignal(int) {
    if (std::atomic<bool>* flag = activeStopFlag.load()) flag->store(true);
}

void onReloadSignal(int) {
    if (std::atomic<bool>* flag = activeReloadFlag.load()) flag->store(true);
}

// Runs a long-running server with Ctrl+C and SIGTERM wired to its stop flag
// and SIGHUP to its reload flag.
template <typename Server, typename Options>
int runServer(const Options& options, Logger& logger, std::ostream& out) {
    platform::raiseOpenFileLimit(); // every connection is a descriptor
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> reloadFlag{false};
    const StopSignalScope stopScope(stopFlag);
    const ReloadSignalScope reloadScope(reloadFlag);
    Server server(options, logger, stopFlag, std::cin, out);
    server.reloadOn(reloadFlag);
    return server.run();
}

int runBuild(const BuildOptions& options, Logger& logger, std::ostream& out) {
    // buildProject throws on failure, so the success line is printed only once the new output is
    // in place.
    const BuildResult result = buildProject(options, std::cin, out);
    logger.ok("BUILD SUCCESS");
    logger.info("Output: " + result.outputPath.string());
    logger.build("Routes: " + std::to_string(result.routes.size()));
    logger.build("Views: " + std::to_string(result.views.size()));
    logger.build("Assets: " + std::to_string(result.assets.size()));
    // outputPath is the final folder, not the staging one. The two file names here must match
    // those that writeBuild uses.
    logger.build("Snapshot: " + (result.outputPath / "halvix.snapshot.json").string());
    logger.build("Templates: " + (result.outputPath / "halvix.templates.json").string());
    return 0;
}

int runCreate(const std::string& name, Logger& logger, std::ostream& out) {
    const fs::path path = createProject(name);
    logger.log(LogLevel::System, "Project created successfully!");
    logger.log(LogLevel::System, "Run:");
    // The hint names the last path component alone, so it fits a shell standing in the new
    // folder's parent.
    out << "cd " << path.filename().string() << '\n' << "halvix start" << '\n';
    return 0;
}

void warnOfChangedMigrations(const std::vector<std::string>& names, Logger& logger) {
    for (const std::string& name : names) logger.warn(changedMigrationWarning(name));
}

std::string databaseShown(const std::filesystem::path& path, const std::string& url) {
    return "Database: " + (url.empty() ? path.string() : url);
}

// One line per migration: applied ones with when, notes on what needs a look.
void showMigration(const MigrationEntry& entry, Logger& logger) {
    const std::string applied = "Applied " + entry.executedAt + " " + entry.name;
    switch (entry.state) {
    case MigrationState::Pending: logger.info("Pending " + entry.name); return;
    case MigrationState::Applied: logger.ok(applied); return;
    case MigrationState::Changed: logger.watch(applied + " (changed since)"); return;
    case MigrationState::Unchecked:
        logger.ok(applied + " (applied before checksums were kept; changes not detected)");
        return;
    case MigrationState::Missing: logger.watch(applied + " (its file is gone)"); return;
    }
}

int runMigrationStatus(Logger& logger) {
    const MigrationStatus status = migrationStatus();
    if (status.configurationWarning) logger.warn(*status.configurationWarning);
    warnOfChangedMigrations(migrationsIn(status, MigrationState::Changed), logger);
    const std::size_t pending = migrationsIn(status, MigrationState::Pending).size();
    logger.info(databaseShown(status.databasePath, status.databaseUrl));
    const std::size_t applied = status.entries.size() - pending;
    if (applied == 0) logger.info("No migrations applied yet");
    for (const MigrationEntry& entry : status.entries) showMigration(entry, logger);
    logger.info("Applied: " + std::to_string(applied) + ", pending: " + std::to_string(pending));
    return 0;
}

int runMigrate(Logger& logger) {
    const MigrationResult result = runMigrations();
    if (result.configurationWarning) logger.warn(*result.configurationWarning);
    warnOfChangedMigrations(result.changed, logger);
    logger.ok("MIGRATIONS COMPLETE");
    logger.info(databaseShown(result.databasePath, result.databaseUrl));
    logger.build("Applied: " + std::to_string(result.applied.size()));
    for (const std::string& name : result.applied) logger.build("Applied " + name);
    logger.info("Skipped: " + std::to_string(result.skipped.size()));
    return 0;
}

int runMakeMigration(const std::string& name, Logger& logger) {
    const fs::path path = createMigration(name);
    logger.ok("Migration created");
    logger.info(path.string());
    return 0;
}

int runInstall(const std::string& source, Logger& logger) {
    const InstallResult result = installPackage(source);
    logger.ok("Package installed");
    logger.info("Name: " + result.name);
    logger.info("Path: " + result.path.string());
    if (result.placeholder) {
        logger.watch("Installed a local placeholder package. Replace packages/" + result.name +
                     "/main.hvx with real package code.");
    }
    return 0;
}

int runDoctorCommand(const ProjectOptions& options, Logger& logger) {
    const DoctorReport report = runDoctor(options);
    for (const std::string& finding : report.findings) logger.ok(finding);
    for (const std::string& warning : report.warnings) logger.watch(warning);
    // Warnings do not change the exit code. The command returns 1 only when runDoctor throws,
    // which runCli handles.
    return 0;
}

int runInfo(const ProjectOptions& options, Logger& logger, std::string_view programName) {
    const ProjectInfo info = gatherInfo(options);
    logger.info("Runtime: " + std::string(kRuntimeName));
    logger.info("Version: " + std::string(kRuntimeVersion));
    logger.info("Project root: " + info.root.string());
    logger.info("Environment: " + info.environment);
    if (info.hasPort) logger.info("Configured port: " + std::to_string(info.port));
    logger.info("Routes: " + std::to_string(info.routeCount));
    logger.info("Views: " + std::to_string(info.viewCount));
    logger.info("Assets: " + std::to_string(info.assetCount));
    logger.info("Packages: " + std::to_string(info.packageCount));
    logger.info("Migrations: " + std::to_string(info.migrationCount));
    if (options.global) {
        std::error_code error;
        // The error-code overload keeps a failure here from ending the command; the path is then
        // empty.
        const fs::path invoked = fs::absolute(fs::path(programName), error);
        logger.info("Executable: " + platform::executablePath(invoked).string());
    }
    return 0;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    // The dash keeps the column filled, so a program splitting the line into columns finds the
    // same number for a route without middleware.
    return text.empty() ? "-" : text;
}

// One route a line, in columns: method, path pattern, middleware ("-" for
// none), file:line. Plain text, so it can be read by other programs.
int runRoutes(const ProjectOptions& options, std::ostream& out) {
    const std::vector<RouteLine> routes = listRoutes(options);
    std::vector<std::array<std::string, 4>> rows;
    // The widths start at zero and grow over all rows, which is why the rows are collected before
    // the first one is printed.
    std::array<std::size_t, 4> widths{};
    for (const RouteLine& route : routes) {
        rows.push_back({route.method, route.path, joined(route.middleware), route.location});
        for (std::size_t i = 0; i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], rows.back()[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            // With GET and DELETE as methods the width is 6: GET is followed by 6 - 3 + 2 = 5
            // spaces and DELETE by 2. The subtraction cannot wrap, since each width is the largest
            // size in its column. Sizes are in bytes.
            line += row[i] + std::string(widths[i] - row[i].size() + 2, ' ');
        }
        // The last column is written without padding, so lines do not end in spaces.
        out << line << row.back() << '\n';
    }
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
    case CommandKind::Create: return runCreate(options.projectName, logger, out);
    case CommandKind::Migrate:
        return options.migrationStatus ? runMigrationStatus(logger) : runMigrate(logger);
    case CommandKind::MakeMigration: return runMakeMigration(options.migrationName, logger);
    case CommandKind::Install: return runInstall(options.packageSource, logger);
    case CommandKind::Doctor: return runDoctorCommand(options.project, logger);
    case CommandKind::Info: return runInfo(options.project, logger, programName);
    case CommandKind::Routes: return runRoutes(options.project, out);
    case CommandKind::Console: return runConsole();
    case CommandKind::Test: return runTests(options.test, out);
    case CommandKind::Run: return runScript(options.run, out, std::cerr);
    }
    return 1;
}

} // namespace

StopSignalScope::StopSignalScope(std::atomic<bool>& stopFlag)
    : binding_(activeStopFlag, stopFlag), interrupt_(SIGINT, onStopSignal),
      termination_(SIGTERM, onStopSignal) {}

ReloadSignalScope::ReloadSignalScope(std::atomic<bool>& reloadFlag)
    : binding_(activeReloadFlag, reloadFlag), hangUp_(SIGHUP, onReloadSignal) {}

int runCli(int argc, const char* const* argv, std::ostream& out) {
    Logger logger(out);
    const std::string_view programName = argc > 0 ? argv[0] : "halvix";
    try {
        return runCommand(parseArguments(argc, argv), logger, out, programName);
    } catch (const CLIUsageError& error) {
        logger.error(error.what());
        out << '\n';
        printUsage(out, programName);
        return error.exitStatus();
    } catch (const std::exception& error) {
        logger.error(describeError(error));
        return 1;
    }
}

} // namespace halvix
