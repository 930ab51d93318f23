#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

// Puts a program name in front, since parsing starts after the first entry. The pointers borrow
// from args, which must therefore outlive the call, and the array has no closing null pointer, so
// the count is the only bound.
CLIOptions parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"halvix"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// One command line with the command it must select. The check is null where the kind is the whole
// result, as for help and version.
struct ParseCase {
    std::string_view name;
    std::vector<std::string> args;
    CommandKind kind;
    std::function<void(const CLIOptions&)> check;
};

const std::vector<ParseCase>& parseCases() {
    static const std::vector<ParseCase> cases = {
        {"no arguments", {}, CommandKind::Help, nullptr},
        {"help word", {"help", "start"}, CommandKind::Help, nullptr},
        {"short help", {"-h"}, CommandKind::Help, nullptr},
        {"long help", {"--help", "x", "y"}, CommandKind::Help, nullptr},
        {"version word", {"version"}, CommandKind::Version, nullptr},
        {"short version", {"-v", "anything"}, CommandKind::Version, nullptr},
        {"long version ignores the rest", {"--version", "--bogus"}, CommandKind::Version, nullptr},
        {"start defaults",
         {"start"},
         CommandKind::Start,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.start.port, 3000);
             EXPECT_FALSE(o.start.portSpecified);
             EXPECT_EQ(o.start.appDir, "app");
             EXPECT_EQ(o.start.viewsDir, "views");
             EXPECT_EQ(o.start.publicDir, "public");
             EXPECT_FALSE(o.start.debugDumps.ast);
             EXPECT_FALSE(o.start.debugDumps.bytecode);
             EXPECT_EQ(o.start.host, "127.0.0.1");
             EXPECT_FALSE(o.start.hostSpecified);
         }},
        {"start with every option",
         {"start", "--port", "8080", "--app", "src", "--views", "tpl", "--public", "www",
          "--debug-ast", "--debug-bytecode", "--host", "0.0.0.0"},
         CommandKind::Start,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.start.port, 8080);
             EXPECT_TRUE(o.start.portSpecified);
             EXPECT_EQ(o.start.appDir, "src");
             EXPECT_EQ(o.start.viewsDir, "tpl");
             EXPECT_EQ(o.start.publicDir, "www");
             EXPECT_TRUE(o.start.debugDumps.ast);
             EXPECT_TRUE(o.start.debugDumps.bytecode);
             EXPECT_EQ(o.start.host, "0.0.0.0");
             EXPECT_TRUE(o.start.hostSpecified);
         }},
        {"start port zero",
         {"start", "--port", "0"},
         CommandKind::Start,
         [](const CLIOptions& o) { EXPECT_EQ(o.start.port, 0); }},
        {"start bytecode dump without the tree",
         {"start", "--debug-bytecode"},
         CommandKind::Start,
         [](const CLIOptions& o) {
             EXPECT_FALSE(o.start.debugDumps.ast);
             EXPECT_TRUE(o.start.debugDumps.bytecode);
         }},
        {"start help ends option reading",
         {"start", "--port", "8080", "--help", "--bogus"},
         CommandKind::Help,
         nullptr},
        {"start value may look like an option",
         {"start", "--app", "--views"},
         CommandKind::Start,
         [](const CLIOptions& o) { EXPECT_EQ(o.start.appDir, "--views"); }},
        {"serve options",
         {"serve", "--output", "dist", "--port", "4000", "--host", "::1"},
         CommandKind::Serve,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.serve.outputDir, "dist");
             EXPECT_EQ(o.serve.port, 4000);
             EXPECT_TRUE(o.serve.portSpecified);
             EXPECT_EQ(o.serve.host, "::1");
             EXPECT_TRUE(o.serve.hostSpecified);
         }},
        {"serve listens everywhere by default",
         {"serve"},
         CommandKind::Serve,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.serve.host, "");
             EXPECT_FALSE(o.serve.hostSpecified);
         }},
        {"serve short help", {"serve", "-h"}, CommandKind::Help, nullptr},
        {"build options",
         {"build", "--output", "dist", "--app", "a", "--views", "v", "--public", "p"},
         CommandKind::Build,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.build.outputDir, "dist");
             EXPECT_EQ(o.build.appDir, "a");
             EXPECT_EQ(o.build.viewsDir, "v");
             EXPECT_EQ(o.build.publicDir, "p");
         }},
        {"info global",
         {"info", "--global", "--app", "a"},
         CommandKind::Info,
         [](const CLIOptions& o) {
             EXPECT_TRUE(o.project.global);
             EXPECT_EQ(o.project.appDir, "a");
         }},
        {"doctor global is accepted",
         {"doctor", "--global"},
         CommandKind::Doctor,
         [](const CLIOptions& o) { EXPECT_TRUE(o.project.global); }},
        {"migrate",
         {"migrate"},
         CommandKind::Migrate,
         [](const CLIOptions& o) { EXPECT_FALSE(o.migrationStatus); }},
        {"migrate status",
         {"migrate", "--status"},
         CommandKind::Migrate,
         [](const CLIOptions& o) { EXPECT_TRUE(o.migrationStatus); }},
        {"console", {"console"}, CommandKind::Console, nullptr},
        {"make:migration",
         {"make:migration", "add users"},
         CommandKind::MakeMigration,
         [](const CLIOptions& o) { EXPECT_EQ(o.migrationName, "add users"); }},
        {"create",
         {"create", "blog"},
         CommandKind::Create,
         [](const CLIOptions& o) { EXPECT_EQ(o.projectName, "blog"); }},
        {"install",
         {"install", "pkg"},
         CommandKind::Install,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.packageSource, "pkg");
             EXPECT_FALSE(o.installGlobal);
         }},
        {"install global",
         {"install", "pkg", "--global"},
         CommandKind::Install,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.packageSource, "pkg");
             EXPECT_TRUE(o.installGlobal);
         }},
        {"test defaults",
         {"test"},
         CommandKind::Test,
         [](const CLIOptions& o) {
             EXPECT_TRUE(o.test.paths.empty());
             EXPECT_EQ(o.test.filter, "");
         }},
        {"test with paths and a filter",
         {"test", "tests/cart_test.hvx", "--filter", "--quantity", "more"},
         CommandKind::Test,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.test.paths, (std::vector<std::string>{"tests/cart_test.hvx", "more"}));
             EXPECT_EQ(o.test.filter, "--quantity");
         }},
        {"test help", {"test", "x", "-h"}, CommandKind::Help, nullptr},
        {"run without arguments",
         {"run", "scripts/seed.hvx"},
         CommandKind::Run,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.run.scriptPath, "scripts/seed.hvx");
             EXPECT_TRUE(o.run.scriptArguments.empty());
         }},
        {"run keeps the script's arguments, options too",
         {"run", "fix.hvx", "--dry-run", "", "help"},
         CommandKind::Run,
         [](const CLIOptions& o) {
             EXPECT_EQ(o.run.scriptPath, "fix.hvx");
             EXPECT_EQ(o.run.scriptArguments, (std::vector<std::string>{"--dry-run", "", "help"}));
         }},
    };
    return cases;
}

TEST(ParseArguments, ReadsCommandsAndOptions) {
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        const CLIOptions options = parse(c.args);
        EXPECT_EQ(options.kind, c.kind);
        // An empty std::function converts to false, and calling one would throw, so rows without a
        // check are skipped.
        if (c.check) c.check(options);
    }
}

// The arguments must not be empty, because the trace text below reads the first one.
struct UsageErrorCase {
    std::vector<std::string> args;
    std::string_view message;
};

TEST(ParseArguments, ReportsMisuseWithExactMessages) {
    const std::vector<UsageErrorCase> cases = {
        {{"migrate", "now"}, "migrate does not accept extra arguments."},
        {{"migrate", "--status", "--status"}, "migrate does not accept extra arguments."},
        {{"console", "x"}, "console does not accept extra arguments."},
        {{"make:migration"}, "make:migration requires a migration name."},
        {{"make:migration", "a", "b"}, "make:migration accepts exactly one migration name."},
        {{"create"}, "create requires a project name."},
        {{"create", "a", "b"}, "create accepts exactly one project name."},
        {{"install"}, "install requires a package name or local path."},
        {{"install", "a", "--global", "c"},
         "install accepts a package source and optional --global flag."},
        {{"install", "pkg", "--force"}, "Unknown option for install: --force"},
        {{"start", "--bogus"}, "Unknown option for start: --bogus"},
        {{"serve", "--app", "x"}, "Unknown option for serve: --app"},
        {{"build", "--help"}, "Unknown option for build: --help"},
        {{"info", "--port", "1"}, "Unknown option for info: --port"},
        {{"doctor", "-h"}, "Unknown option for doctor: -h"},
        {{"start", "--port"}, "--port requires a value."},
        {{"serve", "--port"}, "--port requires a value."},
        {{"start", "--host"}, "--host requires a value."},
        {{"serve", "--host"}, "--host requires a value."},
        {{"build", "--output"}, "--output requires a value."},
        {{"serve", "--output"}, "--output requires a value."},
        {{"start", "--app"}, "--app requires a value."},
        {{"start", "--views"}, "--views requires a value."},
        {{"start", "--public"}, "--public requires a value."},
        {{"build", "--app"}, "--app requires a value."},
        {{"info", "--views"}, "--views requires a value."},
        {{"doctor", "--public"}, "--public requires a value."},
        {{"start", "--port", "70000"}, "Invalid port: 70000"},
        {{"serve", "--port", "-1"}, "Invalid port: -1"},
        {{"test", "--bogus"}, "Unknown option for test: --bogus"},
        {{"test", "--filter"}, "--filter requires a value."},
        {{"run"}, "run requires a script file."},
        {{"run", "seed.js"}, "run expects a .hvx script: seed.js"},
        {{"run", "--help"}, "run expects a .hvx script: --help"},
    };
    for (const UsageErrorCase& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + std::string(c.message));
        try {
            (void)parse(c.args);
            ADD_FAILURE() << "no error";
        } catch (const CLIUsageError& error) {
            EXPECT_EQ(error.what(), c.message);
            // Test runners end with 2 on misuse; the other commands with 1.
            EXPECT_EQ(error.exitStatus(), c.args.front() == "test" ? 2 : 1);
        }
    }
}

// These two fail as plain errors so that no usage text follows them.
TEST(ParseArguments, UnknownCommandAndBadNumberAreNotUsageErrors) {
    // Command names are case sensitive, so START is as unknown as a made-up word. The text "stoul"
    // is the bare message of the failed conversion.
    const std::vector<UsageErrorCase> cases = {
        {{"frobnicate"}, "Unknown command: frobnicate"},
        {{"START"}, "Unknown command: START"},
        {{"start", "--port", "abc"}, "stoul"},
    };
    for (const UsageErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        // Handlers are tried in order, so the usage error must be caught first; a handler for
        // std::exception placed ahead would also take a class derived from it and hide the
        // difference.
        try {
            (void)parse(c.args);
            ADD_FAILURE() << "no error";
        } catch (const CLIUsageError&) {
            ADD_FAILURE() << "reported as misuse";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Leading white space and a sign are accepted, but anything left after the digits makes the port
// invalid, so "80 " fails and "0x50" stops at the x. A minus sign wraps around in 32 bits: "-1"
// becomes 4294967295, which is above 65535, while "-4294967295" becomes 4294967296 - 4294967295 =
// 1 and passes. Text without digits, or a magnitude beyond 4294967295, fails in the conversion
// itself and gives "stoul".
TEST(ParsePort, ReadsLikeUnsigned32BitStoul) {
    struct Case {
        std::string_view text;
        int port; // -1: "Invalid port: " + text; -2: "stoul"
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"65535", 65535},
        {"65536", -1},
        {"70000", -1},
        {"-1", -1},
        {"-0", 0},
        {"+80", 80},
        {" 80", 80},
        {"\t\n80", 80},
        {"80 ", -1},
        {"8O", -1},
        {"0x50", -1},
        {"abc", -2},
        {"", -2},
        {"+", -2},
        {" -", -2},
        {"4294967295", -1},
        {"4294967296", -2},
        {"99999999999999999999", -2},
        {"-4294967295", 1},
        {"-4294967296", -2},
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE("text '" + std::string(c.text) + "'");
        // Rows with a real port expect a plain return; the negative markers go on to the error
        // checks below.
        if (c.port >= 0) {
            EXPECT_EQ(parsePort(c.text), c.port);
            continue;
        }
        try {
            (void)parsePort(c.text);
            ADD_FAILURE() << "no error";
        } catch (const CLIUsageError& error) {
            // The marker is compared inside the handler, so an error of the wrong kind fails even
            // if the call was right to throw.
            EXPECT_EQ(c.port, -1);
            EXPECT_EQ(error.what(), "Invalid port: " + std::string(c.text));
        } catch (const std::exception& error) {
            EXPECT_EQ(c.port, -2);
            // Both sides are C strings here, so a comparison of contents has to be asked for
            // explicitly.
            EXPECT_STREQ(error.what(), "stoul");
        }
    }
}

TEST(PrintUsage, WritesTheExactText) {
    const std::string expected =
        "Halvix Developer CLI\n"
        "\n"
        "Usage:\n"
        "  hx start [--port 3000] [--host 127.0.0.1] [--app app] [--views views] [--public "
        "public] [--debug-ast] [--debug-bytecode]\n"
        "  hx create <project-name>\n"
        "  hx build [--output build]\n"
        "  hx serve [--port 3000] [--host 0.0.0.0] [--output build]\n"
        "  hx migrate [--status]\n"
        "  hx make:migration <name>\n"
        "  hx install <package-or-path>\n"
        "  hx doctor\n"
        "  hx info\n"
        "  hx routes\n"
        "  hx console\n"
        "  hx test [paths...] [--filter text]\n"
        "  hx run <script.hvx> [args...]\n"
        "  hx --version\n"
        "  hx help\n"
        "\n"
        "Commands:\n"
        "  start        Start the development server and file watcher\n"
        "  create       Generate a new Halvix project scaffold\n"
        "  build        Validate and bundle the current app into a production output folder\n"
        "  serve        Run the built app from the production output folder\n"
        "  migrate      Apply pending SQL migrations in the current project; --status lists them\n"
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
    std::ostringstream out;
    printUsage(out, "hx");
    EXPECT_EQ(out.str(), expected);
}

} // namespace
} // namespace halvix
