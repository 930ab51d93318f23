#pragma once

#include "cli/test_runner.hpp"
#include "hosts/host_options.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

enum class CommandKind {
    Start,
    Create,
    Build,
    Serve,
    Migrate,
    MakeMigration,
    Install,
    Doctor,
    Info,
    Version,
    Help,
    Routes,
    Console,
    Test,
    Run,
};

struct BuildOptions {
    std::string appDir = "app";
    std::string viewsDir = "views";
    std::string publicDir = "public";
    std::string outputDir = "build";
};

// Options of `doctor` and `info`.
struct ProjectOptions {
    std::string appDir = "app";
    std::string viewsDir = "views";
    std::string publicDir = "public";
    bool global = false;
};

// Options of `run`: the script, then every argument after it, as given.
struct RunOptions {
    std::string scriptPath;
    std::vector<std::string> scriptArguments;
};

// Every option group exists with its defaults; only the chosen command's
// group is filled from the arguments.
struct CLIOptions {
    CommandKind kind = CommandKind::Help;
    StartOptions start;
    BuildOptions build;
    ServeOptions serve;
    ProjectOptions project;
    TestOptions test;
    RunOptions run;
    std::string projectName;
    std::string migrationName;
    bool migrationStatus = false; // `migrate --status`
    std::string packageSource;
    bool installGlobal = false;
};

// Command-line misuse: reported with the usage text after the error line.
class CLIUsageError : public std::runtime_error {
public:
    // `test` ends with 2 on misuse, as test runners do; the others with 1.
    explicit CLIUsageError(const std::string& message, int exitStatus = 1)
        : std::runtime_error(message), exitStatus_(exitStatus) {}
    [[nodiscard]] int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_;
};

// Throws CLIUsageError for misuse, or a plain runtime error for an unknown command.
[[nodiscard]] CLIOptions parseArguments(int argc, const char* const* argv);

// Reads a decimal port number the way an unsigned 32-bit `stoul` would:
// leading white space and a sign are allowed, and "-n" wraps modulo 2^32.
// Text without digits, or beyond 32 bits, fails with the message "stoul".
[[nodiscard]] std::uint16_t parsePort(std::string_view text);

void printUsage(std::ostream& out, std::string_view programName);

// The name a user types for the command, such as "make:migration".
[[nodiscard]] std::string_view commandName(CommandKind kind);

} // namespace halvix
