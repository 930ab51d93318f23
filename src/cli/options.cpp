#include "cli/options.hpp"

#include "base/number_text.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string>

namespace halvix {
namespace {

using Args = std::span<const char* const>;

// Walks the arguments that follow the command word.
class ArgumentReader {
public:
    explicit ArgumentReader(Args args) : args_(args) {}

    [[nodiscard]] bool done() const { return next_ >= args_.size(); }
    // Does no bounds check: callers must have seen done() return false. The view points into argv
    // and copies nothing.
    std::string_view take() { return args_[next_++]; }

    // The value that follows `option`; misuse when the option stands last.
    std::string takeValue(std::string_view option) {
        // Only a missing word is refused. The next word is taken whatever it looks like, so in
        // "--host --port" the host becomes "--port".
        if (done()) throw CLIUsageError(std::string(option) + " requires a value.");
        return std::string(take());
    }

private:
    Args args_;
    // Index of the next unread argument; it only moves forward.
    std::size_t next_ = 0;
};

[[noreturn]] void unknownOption(std::string_view command, std::string_view argument) {
    throw CLIUsageError("Unknown option for " + std::string(command) + ": " +
                        std::string(argument));
}

// Sets one of the three project folders when `option` names one.
template <typename Options>
bool readDirectoryOption(std::string_view option, ArgumentReader& reader, Options& options) {
    // `option` has already been taken from the reader. A match takes its value as well, while
    // false leaves the reader untouched, so the caller can go on to test other names. As a
    // template this serves each options type that has the three fields.
    if (option == "--app") {
        options.appDir = reader.takeValue(option);
    } else if (option == "--views") {
        options.viewsDir = reader.takeValue(option);
    } else if (option == "--public") {
        options.publicDir = reader.takeValue(option);
    } else {
        return false;
    }
    return true;
}

bool isHelpOption(std::string_view option) { return option == "--help" || option == "-h"; }

// The folder options, and --global for the commands that take it.
void parseProjectOptions(std::string_view command, ArgumentReader reader, ProjectOptions& options,
                         bool acceptsGlobal = true) {
    while (!reader.done()) {
        const std::string_view option = reader.take();
        if (readDirectoryOption(option, reader, options)) continue;
        // Where `acceptsGlobal` is false, as for routes, --global is reported like any other
        // unknown option.
        if (option != "--global" || !acceptsGlobal) unknownOption(command, option);
        options.global = true;
    }
}

void parseBuildOptions(ArgumentReader reader, BuildOptions& options) {
    while (!reader.done()) {
        const std::string_view option = reader.take();
        if (readDirectoryOption(option, reader, options)) continue;
        // Anything that is neither a folder option nor --output ends here, so the line below deals
        // with --output alone.
        if (option != "--output") unknownOption("build", option);
        options.outputDir = reader.takeValue(option);
    }
}

// Returns false when a help option asked for the usage text instead.
bool parseServeOptions(ArgumentReader reader, ServeOptions& options) {
    while (!reader.done()) {
        const std::string_view option = reader.take();
        // Help ends the parsing at once and later words are not looked at: "serve --help --bogus"
        // shows the usage text, while "serve --bogus --help" throws.
        if (isHelpOption(option)) return false;
        if (option == "--port") {
            options.port = parsePort(reader.takeValue(option));
            // Set apart from the value, so that a port typed by the user can be told from an equal
            // default.
            options.portSpecified = true;
        } else if (option == "--host") {
            options.host = reader.takeValue(option);
            options.hostSpecified = true;
        } else if (option == "--output") {
            options.outputDir = reader.takeValue(option);
        } else {
            // The folder options are not read here, so "serve --app x" is refused as unknown.
            unknownOption("serve", option);
        }
    }
    return true;
}

// Returns false when a help option asked for the usage text instead.
bool parseStartOptions(ArgumentReader reader, StartOptions& options) {
    while (!reader.done()) {
        const std::string_view option = reader.take();
        if (isHelpOption(option)) return false;
        if (readDirectoryOption(option, reader, options)) continue;
        if (option == "--port") {
            options.port = parsePort(reader.takeValue(option));
            options.portSpecified = true;
        } else if (option == "--host") {
            options.host = reader.takeValue(option);
            options.hostSpecified = true;
        } else if (option == "--debug-ast") {
            options.debugDumps.ast = true;
        } else if (option == "--debug-bytecode") {
            options.debugDumps.bytecode = true;
        } else {
            unknownOption("start", option);
        }
    }
    return true;
}

// Returns false when a help option asked for the usage text instead.
bool parseTestOptions(ArgumentReader reader, TestOptions& options) {
    while (!reader.done()) {
        const std::string_view option = reader.take();
        if (isHelpOption(option)) return false;
        if (option == "--filter") {
            if (reader.done()) throw CLIUsageError("--filter requires a value.", kTestsNotRun);
            options.filter = reader.take();
        } else if (option.starts_with("-")) {
            throw CLIUsageError("Unknown option for test: " + std::string(option), kTestsNotRun);
        } else {
            options.paths.emplace_back(option);
        }
    }
    return true;
}

// Checks the count of arguments after a command that takes one name.
std::string takeSingleName(Args rest, std::string_view missingMessage,
                           std::string_view extraMessage) {
    // The caller supplies both messages so that each command words its own error. Only the count
    // is checked, not the name itself.
    if (rest.empty()) throw CLIUsageError(std::string(missingMessage));
    if (rest.size() > 1) throw CLIUsageError(std::string(extraMessage));
    return rest.front();
}

// The order is fixed: the source comes first and --global may follow it. "install demo --global"
// is accepted, whereas "install demo --force" fails as an unknown option.
void parseInstall(Args rest, CLIOptions& options) {
    if (rest.empty()) throw CLIUsageError("install requires a package name or local path.");
    if (rest.size() > 2) {
        throw CLIUsageError("install accepts a package source and optional --global flag.");
    }
    options.packageSource = rest[0];
    if (rest.size() == 2) {
        // Wrapped in a string_view to compare the characters; comparing the bare pointer with a
        // literal would compare addresses.
        if (std::string_view(rest[1]) != "--global") unknownOption("install", rest[1]);
        options.installGlobal = true;
    }
}

// The script is the first argument; whatever follows is the script's own,
// options included. Whether the file exists is the command's to check.
void parseRun(Args rest, RunOptions& options) {
    if (rest.empty()) throw CLIUsageError("run requires a script file.");
    options.scriptPath = rest.front();
    if (!options.scriptPath.ends_with(".hvx")) {
        throw CLIUsageError("run expects a .hvx script: " + options.scriptPath);
    }
    options.scriptArguments.assign(rest.begin() + 1, rest.end());
}

} // namespace

// The digits must make up the whole text and fit 16 bits. "80a" fails because only 2 of its 3
// characters are read, and "65536" because the limit is 65535. The value is read as 32 bits so
// that such an excess is seen before the narrowing cast.
std::uint16_t parsePort(std::string_view text) {
    const UnsignedPrefix number = readUnsigned32Prefix(text);
    if (number.length != text.size() || number.value > std::numeric_limits<std::uint16_t>::max()) {
        throw CLIUsageError("Invalid port: " + std::string(text));
    }
    return static_cast<std::uint16_t>(number.value);
}

CLIOptions parseArguments(int argc, const char* const* argv) {
    CLIOptions options;
    const Args all(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    if (all.size() < 2) return options;

    const std::string_view command = all[1];
    const Args rest = all.subspan(2);

    if (command == "-h" || command == "--help" || command == "help") {
        options.kind = CommandKind::Help;
    } else if (command == "-v" || command == "--version" || command == "version") {
        options.kind = CommandKind::Version;
    } else if (command == "info" || command == "doctor") {
        options.kind = command == "info" ? CommandKind::Info : CommandKind::Doctor;
        parseProjectOptions(command, ArgumentReader(rest), options.project);
    } else if (command == "routes") {
        options.kind = CommandKind::Routes;
        parseProjectOptions(command, ArgumentReader(rest), options.project, false);
    } else if (command == "console") {
        if (!rest.empty()) throw CLIUsageError("console does not accept extra arguments.");
        options.kind = CommandKind::Console;
    } else if (command == "build") {
        options.kind = CommandKind::Build;
        parseBuildOptions(ArgumentReader(rest), options.build);
    } else if (command == "migrate") {
        options.migrationStatus = rest.size() == 1 && rest[0] == std::string_view("--status");
        if (!rest.empty() && !options.migrationStatus)
            throw CLIUsageError("migrate does not accept extra arguments.");
        options.kind = CommandKind::Migrate;
    } else if (command == "make:migration") {
        options.kind = CommandKind::MakeMigration;
        options.migrationName =
            takeSingleName(rest, "make:migration requires a migration name.",
                           "make:migration accepts exactly one migration name.");
    } else if (command == "create") {
        options.kind = CommandKind::Create;
        options.projectName = takeSingleName(rest, "create requires a project name.",
                                             "create accepts exactly one project name.");
    } else if (command == "install") {
        options.kind = CommandKind::Install;
        parseInstall(rest, options);
    } else if (command == "run") {
        options.kind = CommandKind::Run;
        parseRun(rest, options.run);
    } else if (command == "serve") {
        const bool serve = parseServeOptions(ArgumentReader(rest), options.serve);
        options.kind = serve ? CommandKind::Serve : CommandKind::Help;
    } else if (command == "test") {
        const bool test = parseTestOptions(ArgumentReader(rest), options.test);
        options.kind = test ? CommandKind::Test : CommandKind::Help;
    } else if (command == "start") {
        const bool start = parseStartOptions(ArgumentReader(rest), options.start);
        options.kind = start ? CommandKind::Start : CommandKind::Help;
    } else {
        throw std::runtime_error("Unknown command: " + std::string(command));
    }
    return options;
}

void printUsage(std::ostream& out, std::string_view programName) {
    static constexpr std::string_view kSynopses[] = {
        " start [--port 3000] [--host 127.0.0.1] [--app app] [--views views] [--public public]"
        " [--debug-ast] [--debug-bytecode]",
        " create <project-name>",
        " build [--output build]",
        " serve [--port 3000] [--host 0.0.0.0] [--output build]",
        " migrate [--status]",
        " make:migration <name>",
        " install <package-or-path>",
        " doctor",
        " info",
        " routes",
        " console",
        " test [paths...] [--filter text]",
        " run <script.hvx> [args...]",
        " --version",
        " help",
    };
    out << "Halvix Developer CLI\n\nUsage:\n";
    for (const std::string_view synopsis : kSynopses) {
        out << "  " << programName << synopsis << '\n';
    }
    out << "\n"
           "Commands:\n"
           "  start        Start the development server and file watcher\n"
           "  create       Generate a new Halvix project scaffold\n"
           "  build        Validate and bundle the current app into a production output folder\n"
           "  serve        Run the built app from the production output folder\n"
           "  migrate      Apply pending SQL migrations in the current project; --status lists "
           "them\n"
           "  make:migration Create a new SQL migration stub in the current project\n"
           "  install      Install a local package into packages/\n"
           "  doctor       Validate the current project structure and runtime readiness\n"
           "  info         Show details about the current project and runtime\n"
           "  routes       List every route of the current project\n"
           "  console      Evaluate lines of script interactively in the loaded project\n"
           "  test         Run the tests of tests/**/*_test.hvx against a fresh database\n"
           "  run          Run a script with the current project loaded\n"
           "  --version    Print the installed Halvix runtime version\n"
           "  help         Show this help message\n"
           "\n"
           "While running `start`:\n"
           "  R            Reload backend, views, and runtime state\n"
           "  Q            Quit the development server\n"
           "  Ctrl+C       Gracefully stop the server\n";
}

std::string_view commandName(CommandKind kind) {
    switch (kind) {
    case CommandKind::Start: return "start";
    case CommandKind::Create: return "create";
    case CommandKind::Build: return "build";
    case CommandKind::Serve: return "serve";
    case CommandKind::Migrate: return "migrate";
    case CommandKind::MakeMigration: return "make:migration";
    case CommandKind::Install: return "install";
    case CommandKind::Doctor: return "doctor";
    case CommandKind::Info: return "info";
    case CommandKind::Version: return "version";
    case CommandKind::Help: return "help";
    case CommandKind::Routes: return "routes";
    case CommandKind::Console: return "console";
    case CommandKind::Test: return "test";
    case CommandKind::Run: return "run";
    }
    return "unknown";
}

} // namespace halvix
