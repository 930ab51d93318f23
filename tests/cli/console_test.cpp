// `halvix console` through the real binary: lines piped in, and a session
// on a terminal.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace halvix {
namespace {

using test::readFile;
using test::writeFile;

class Console : public test::ProjectFolderTest {
protected:
    void SetUp() override {
        writeFile(root_ / "halvix.config.json", R"({"app_name": "shop"})");
        writeFile(root_ / "app/main.hvx",
                  "func greeting(name) {\n  return \"hello \" + name\n}\n"
                  "route \"/\" {\n  return greeting(\"web\")\n}\n");
        writeFile(root_ / "views/.keep", "");
    }

    struct Session {
        int exitCode = -1;
        std::string output; // standard output and error, as they came
    };

    // The console with `input` as its whole standard input, through a pipe.
    [[nodiscard]] Session pipe(std::string_view input) const {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        const auto console = test::startHalvix({"console"}, root_, fds[0]);
        ::close(fds[0]);
        Session session;
        session.exitCode = console->waitForExit();
        session.output = console->output();
        return session;
    }
};

TEST_F(Console, EvaluatesPipedLines) {
    const struct {
        std::string_view name, input, output;
    } cases[] = {
        {"expressions print their value, nil and assignments nothing",
         "1 + 2\n\"a\" + \"b\"\nnil\nprint(\"hi\")\n[1, {n: 2}]\nlet v = 1\nv = 4\nv\n",
         "3\nab\nhi\n[1, {n: 2}]\n4\n"},
        {"declarations persist", "let x = 2\nx * 21\n", "42\n"},
        {"a block waits for its end",
         "func square(n) {\n  return n * n\n}\nsquare(7)\nlet list = [\n  1,\n  2\n]\nlen(list)\n",
         "49\n2\n"},
        {"a declaration made again replaces the earlier one",
         "let x = 1\nlet x = x + 1\nconst c = 3\nconst c = 4\nfunc f() { return 1 }\n"
         "func f() { return 2 }\nc + x + f()\n",
         "8\n"},
        {"an error is shown where it is, and the console goes on",
         "let a = 1\na + missing\na\n",
         "<console>:2:5: Undefined variable 'missing'.\n\na + missing\n    ^\n1\n"},
        {"a syntax error too", "let a = )\n2\n",
         "<console>:1:9: Expected expression.\n\nlet a = )\n        ^\n2\n"},
        {"an error in a function of an earlier line points there",
         "func broken() {\n  return 1 / \"x\"\n}\nbroken()\n",
         "<console>:2:12: Right operand of '/' must be an integer, got string.\n\n  return 1 / \"x\"\n"
         "           ^\n"},
        {"the project's configuration", "config.app_name\nconfig.env\n", "shop\ndev\n"},
        {"the project's route files", "greeting(\"ann\")\n", "hello ann\n"},
        {"exit ends it", "1\nexit\n2\n", "1\n"},
        {"an entry still open at the end of input is an error", "func f() {\n",
         "<console>:2:1: Expected '}' after block.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = pipe(c.input);
        EXPECT_EQ(session.exitCode, 0);
        EXPECT_EQ(session.output, c.output);
    }
}

TEST_F(Console, QueriesTheProjectDatabase) {
    writeFile(root_ / "migrations/001_items.sql",
              "CREATE TABLE items (name TEXT);\nINSERT INTO items VALUES ('tea'), ('cake');");
    ASSERT_EQ(test::runHalvix({"migrate"}, root_).exitCode, 0);
    const Session session = pipe("const db = sqlite.open(\"storage/app.sqlite\")\n"
                                 "db.scalar(\"SELECT count(*) FROM items\")\n"
                                 "db.exec(\"INSERT INTO items VALUES (?)\", [\"jam\"])\n"
                                 "db.query(\"SELECT name FROM items ORDER BY name\")\n");
    EXPECT_EQ(session.exitCode, 0);
    EXPECT_EQ(session.output, "2\n1\n[{name: cake}, {name: jam}, {name: tea}]\n");
}

TEST_F(Console, AProjectThatCannotLoadIsAnError) {
    writeFile(root_ / "app/main.hvx", "route \"/\" {\n");
    const Session session = pipe("1\n");
    EXPECT_EQ(session.exitCode, 1);
    EXPECT_NE(session.output.find("app/main.hvx:2:1: "), std::string::npos) << session.output;
}

// On a terminal: a prompt, the line edited and kept in the project's
// history, and Ctrl+D to leave.
TEST_F(Console, RunsOnATerminal) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    const auto console = test::startHalvix({"console"}, root_, terminal);
    ::close(terminal);
    ASSERT_TRUE(console->waitForOutput("Type exit or press Ctrl+D to leave.\n"))
        << console->output();
    const std::string typed = "6 * 7\n\x04";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(console->waitForOutput("42\n")) << console->output();
    EXPECT_EQ(console->waitForExit(), 0) << console->output();
    ::close(master);
    // libedit's history file escapes each space.
    EXPECT_NE(readFile(root_ / "storage/.console_history").find(R"(6\040*\0407)"),
              std::string::npos);
}

} // namespace
} // namespace halvix
