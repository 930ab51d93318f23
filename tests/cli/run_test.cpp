// `halvix run`, through the real program: arguments, exit statuses, what
// goes to standard output and to standard error, the loaded project, Ctrl+C
// and misuse.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// A project folder with the two folders every project has.
class RunCommand : public test::ProjectFolderTest {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "app");
        fs::create_directories(root_ / "views");
    }
};

struct ScriptCase {
    std::string_view name;
    std::string_view script; // scripts/job.hvx
    std::vector<std::string> arguments;
    int status;
    std::string_view out;
    std::string_view err;
};

TEST_F(RunCommand, ArgumentsStatusesAndStreams) {
    const ScriptCase cases[] = {
        {"arguments as strings, options included",
         "print(len(args), args)",
         {"a", "two words", "--dry-run", ""},
         0,
         "4 [a, two words, --dry-run, ]\n",
         ""},
        {"no arguments", "print(args)", {}, 0, "[]\n", ""},
        {"exit with a status", "print(\"before\")\nexit(3)\nprint(\"after\")", {}, 3, "before\n",
         ""},
        {"exit without a status", "exit()\nprint(\"after\")", {}, 0, "", ""},
        {"an uncaught error", "print(\"first\")\nprint(nope)", {}, 1, "first\n",
         "scripts/job.hvx:2:7: Undefined variable 'nope'.\n\nprint(nope)\n      ^\n"},
        {"a thrown value", "throw \"no stock\"", {}, 1, "",
         "scripts/job.hvx:1:1: no stock\n\nthrow \"no stock\"\n^\n"},
        {"a syntax error runs nothing", "print(\"first\")\nlet x = (", {}, 1, "",
         "scripts/job.hvx:2:10: Expected expression.\n\nlet x = (\n         ^\n"},
        {"a status out of range", "exit(256)", {}, 1, "",
         "scripts/job.hvx:1:9: exit() expects one integer status from 0 to 255.\n\nexit(256)\n"
         "        ^\n"},
        {"a status that is no integer", "exit(\"2\")", {}, 1, "",
         "scripts/job.hvx:1:9: exit() expects one integer status from 0 to 255.\n\nexit(\"2\")\n"
         "        ^\n"},
        {"no catch takes exit, finally blocks run",
         "try { exit(5) } catch (e) { print(\"caught\") } finally { print(\"finally\") }",
         {},
         5,
         "finally\n",
         ""},
        {"a program's own exit replaces the built-in",
         "func exit(code) { print(\"own\", code) }\nexit(4)",
         {},
         0,
         "own 4\n",
         ""},
        {"a route is declared, never served",
         "route \"/x\" { return \"x\" }\nprint(\"declared\")",
         {},
         0,
         "declared\n",
         ""},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root_ / "scripts/job.hvx", c.script);
        std::vector<std::string> arguments{"run", "scripts/job.hvx"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const test::ProcessResult result = test::runHalvix(arguments, root_);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(RunCommand, LoadsTheProjectAsTheServersDo) {
    writeFile(root_ / "halvix.config.json",
              R"({"name": "Shop", "port": 3000, "database": {"path": "storage/shop.sqlite"}})");
    writeFile(root_ / "scripts/lib/labels.hvx", "func label(n) { return \"rows=\" + n }");
    writeFile(root_ / "packages/greet/main.hvx", "func greet(name) { return \"hi \" + name }");
    writeFile(root_ / "scripts/fill.hvx",
              "import \"lib/labels.hvx\"\n"
              "import \"@greet\"\n"
              "const db = sqlite.open(config.database.path)\n"
              "db.exec(\"CREATE TABLE IF NOT EXISTS items (name TEXT)\")\n"
              "loop (name in args) db.exec(\"INSERT INTO items (name) VALUES (?)\", [name])\n"
              "print(label(db.scalar(\"SELECT count(*) FROM items\")))\n"
              "print(config.name, config.env, config.port, greet(\"Ada\"))\n"
              "print(trim(\"  standard library  \"))\n");
    const test::ScopedEnvironmentVariable port("HALVIX_PORT", "4100");
    const test::ProcessResult first = test::runHalvix({"run", "scripts/fill.hvx", "tea"}, root_);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "rows=1\nShop dev 4100 hi Ada\nstandard library\n");
    EXPECT_EQ(first.exitCode, 0);
    const test::ProcessResult second =
        test::runHalvix({"run", "scripts/fill.hvx", "milk", "rice"}, root_);
    EXPECT_EQ(second.out, "rows=3\nShop dev 4100 hi Ada\nstandard library\n");
    EXPECT_TRUE(fs::is_regular_file(root_ / "storage/shop.sqlite"));
}

TEST_F(RunCommand, AnErrorInAnImportNamesThatFile) {
    writeFile(root_ / "scripts/broken.hvx", "let a = 1\nlet b = a.c.d\n");
    writeFile(root_ / "scripts/job.hvx", "import \"broken.hvx\"\nprint(\"never\")\n");
    const test::ProcessResult result = test::runHalvix({"run", "scripts/job.hvx"}, root_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("scripts/broken.hvx:2:")) << result.err;
    EXPECT_NE(result.err.find("\nlet b = a.c.d\n"), std::string::npos) << result.err;
}

TEST_F(RunCommand, ExitRollsBackATransactionItLeaves) {
    writeFile(root_ / "scripts/leave.hvx",
              "const db = sqlite.open(\"storage/app.sqlite\")\n"
              "db.exec(\"CREATE TABLE IF NOT EXISTS t (n INTEGER)\")\n"
              "func insert_and_leave() {\n"
              "  db.exec(\"INSERT INTO t (n) VALUES (1)\")\n"
              "  exit(7)\n"
              "}\n"
              "if (len(args) > 0) { db.transaction(insert_and_leave) }\n"
              "print(db.scalar(\"SELECT count(*) FROM t\"))\n");
    EXPECT_EQ(test::runHalvix({"run", "scripts/leave.hvx", "leave"}, root_).exitCode, 7);
    EXPECT_EQ(test::runHalvix({"run", "scripts/leave.hvx"}, root_).out, "0\n");
}

TEST_F(RunCommand, TheStarterSeedsItsDatabaseOnce) {
    ASSERT_EQ(test::runHalvix({"create", "shop"}, root_).exitCode, 0);
    const fs::path shop = root_ / "shop";
    const test::ProcessResult first = test::runHalvix({"run", "scripts/seed.hvx"}, shop);
    EXPECT_EQ(first.out, "Seeded 3 greetings into storage/app.sqlite (3 in all)\n");
    EXPECT_EQ(first.exitCode, 0);
    const test::ProcessResult again = test::runHalvix({"run", "scripts/seed.hvx"}, shop);
    EXPECT_EQ(again.out, "Seeded 0 greetings into storage/app.sqlite (3 in all)\n");
    EXPECT_EQ(test::runHalvix({"build"}, shop).exitCode, 0);
    EXPECT_FALSE(fs::exists(shop / "build/scripts"));
}

TEST_F(RunCommand, CtrlCStopsAnEndlessScript) {
    // The database file says the script, and so its Ctrl+C handler, runs.
    writeFile(root_ / "scripts/forever.hvx",
              "sqlite.open(\"storage/started.sqlite\").exec(\"CREATE TABLE t (x)\")\n"
              "while (true) {}\n");
    const auto process = test::startHalvix({"run", "scripts/forever.hvx"}, root_);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(root_ / "storage/started.sqlite"); }));
    process->signal(SIGINT);
    EXPECT_EQ(process->waitForExit(), 130);
    EXPECT_NE(process->output().find("scripts/forever.hvx:2:1: Interrupted."), std::string::npos)
        << process->output();
}

TEST_F(RunCommand, MisuseShowsTheUsage) {
    writeFile(root_ / "notes.txt", "print(1)");
    fs::create_directories(root_ / "folder.hvx");
    const struct {
        std::vector<std::string> arguments;
        std::string_view message;
    } cases[] = {
        {{"run"}, "run requires a script file."},
        {{"run", "missing.hvx"}, "Script not found: missing.hvx"},
        {{"run", "folder.hvx"}, "Script not found: folder.hvx"},
        {{"run", "notes.txt"}, "run expects a .hvx script: notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const test::ProcessResult result = test::runHalvix(c.arguments, root_);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.out.find("[ERROR] " + std::string(c.message) + "\n\nHalvix Developer CLI"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(RunCommand, OutsideAProjectSaysSo) {
    fs::remove(root_ / "app");
    writeFile(root_ / "job.hvx", "print(1)");
    const test::ProcessResult result = test::runHalvix({"run", "job.hvx"}, root_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("[ERROR] "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << result.out;
}

TEST(ExitBuiltin, EndsOnlyAScript) {
    test::expectPrograms({
        {"exit(0)", "1:7 exit() ends a script run by halvix run; a route returns instead."},
        {"let exit = \"mine\"\nprint(exit)", "mine\n"},
    });
}

} // namespace
} // namespace halvix
