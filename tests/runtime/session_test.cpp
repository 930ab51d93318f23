#include "runtime/session.hpp"

#include "lang/errors.hpp"
#include "server/script_session.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::writeFile;

// A project folder as the working directory, and a session over it.
class Session : public test::ProjectFolderTest {
protected:
    std::string load(const std::string& relative) {
        const std::string name = (root_ / relative).string();
        return errorOf([&] { session_.loadSource(name, RuntimeSession::readFileText(name)); });
    }
    std::string printed() {
        std::string text = out_.str();
        out_.str({});
        return text;
    }

    std::istringstream in_;
    std::ostringstream out_;
    RuntimeSession session_{in_, out_, DebugDumps{}};
    server::RouteRegistry routes_; // after the session, so it goes first

    Session() { session_.interpreter().setDeclarations(&routes_); }
};

TEST_F(Session, ImportsRelativeModulesOnce) {
    writeFile(root_ / "app/main.hvx", "import \"lib/util.hvx\"\nprint(\"main\", twice(2))");
    writeFile(root_ / "app/other.hvx", "import \"lib/../lib/util.hvx\"\nprint(\"other\")");
    writeFile(root_ / "app/lib/util.hvx", "print(\"util\")\nfunc twice(n) { return n * 2 }");
    EXPECT_EQ(load("app/main.hvx"), "no error");
    EXPECT_EQ(load("app/other.hvx"), "no error");
    EXPECT_EQ(printed(), "util\nmain 4\nother\n");
}

TEST_F(Session, ImportsPackages) {
    writeFile(root_ / "packages/forms/main.hvx", "print(\"forms main\")");
    writeFile(root_ / "packages/forms/fields.hvx", "print(\"fields\")");
    session_.loadSource("", "import \"@forms\"\nimport \"@forms/fields.hvx\"\nimport \"@forms\"");
    EXPECT_EQ(printed(), "forms main\nfields\n");
    EXPECT_EQ(errorOf([&] { session_.loadSource("", "import \"@\""); }),
              "Package import path must not be empty.");
}

TEST_F(Session, RetriesAFailedImport) {
    writeFile(root_ / "app/main.hvx", "import \"missing.hvx\"");
    EXPECT_EQ(load("app/main.hvx"), "Unable to open file: " + (root_ / "app/missing.hvx").string());
    writeFile(root_ / "app/missing.hvx", "print(\"found\")");
    EXPECT_EQ(load("app/main.hvx"), "no error");
    EXPECT_EQ(printed(), "found\n");

    // A module that parsed but failed while running is run again from its
    // cached parse, not read again.
    writeFile(root_ / "app/fails.hvx", "print(\"running\")\nlet x = 1 / 0");
    writeFile(root_ / "app/uses.hvx", "import \"fails.hvx\"");
    EXPECT_EQ(load("app/uses.hvx"), "2:11 Division by zero.");
    writeFile(root_ / "app/fails.hvx", "print(\"changed on disk\")");
    EXPECT_EQ(load("app/uses.hvx"), "2:11 Division by zero.");
    EXPECT_EQ(printed(), "running\nrunning\n");
}

TEST_F(Session, ImportCycleEndsAtTheRunningModule) {
    writeFile(root_ / "app/a.hvx", "print(\"a start\")\nimport \"b.hvx\"\nprint(\"a end\")");
    writeFile(root_ / "app/b.hvx", "print(\"b start\")\nimport \"a.hvx\"\nprint(\"b end\")");
    session_.loadSource("", "import \"app/a.hvx\"");
    EXPECT_EQ(printed(), "a start\nb start\nb end\na end\n");
}

// An error names the file it arose in, relative to the project: the
// imported file of the route, or of a function the route called.
TEST_F(Session, ErrorsNameTheFileTheyAroseIn) {
    writeFile(root_ / "app/main.hvx", "import \"routes.hvx\"\nimport \"@tools\"\n"
                                      "route \"/call\" {\n  return half(0)\n}");
    writeFile(root_ / "app/routes.hvx", "route \"/\" {\n  return 1 / 0\n}");
    writeFile(root_ / "packages/tools/main.hvx", "func half(n) {\n\n  return 1 / n\n}");
    EXPECT_EQ(load("app/main.hvx"), "no error");
    EXPECT_EQ(errorOf([&] { routes_.dispatch(session_.interpreter(), "GET", "/", {}); }),
              "[ERROR] Route: /\nFile: app/routes.hvx:2:12\nMessage: Division by zero.");
    EXPECT_EQ(errorOf([&] { routes_.dispatch(session_.interpreter(), "GET", "/call", {}); }),
              "[ERROR] Route: /call\nFile: packages/tools/main.hvx:3:12\nMessage: Division by "
              "zero.");
    EXPECT_EQ(session_.interpreter().currentSourcePath(), "");

    // An error while a file loads names it too.
    writeFile(root_ / "app/twice.hvx", "route \"/x\" { }\n\n  route \"/x\" { }");
    try {
        session_.loadSource((root_ / "app/twice.hvx").string(),
                            test::readFile(root_ / "app/twice.hvx"));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(describeError(error), "app/twice.hvx:3:3: Route 'GET /x' is already defined.");
    }
}

TEST_F(Session, FormatsParseErrors) {
    EXPECT_EQ(errorOf([&] { session_.loadSource("app/x.hvx", "let a = 1\n\nlet x = = 1\n"); }),
              "app/x.hvx:3:9: Expected expression.\n\nlet x = = 1\n        ^");
    EXPECT_EQ(errorOf([&] { session_.loadSource("", "let = 1"); }),
              "<memory>:1:5: Expected variable name.\n\nlet = 1\n    ^");
    EXPECT_EQ(errorOf([&] { session_.loadSource("", "let a = \"open"); }).substr(0, 13),
              "<memory>:1:9:");
    EXPECT_EQ(errorOf([&] { session_.runCached("nothing.hvx"); }),
              "No cached source is available for: nothing.hvx");
}

TEST_F(Session, RunsCachedSources) {
    session_.loadSource("/virtual/a.hvx", "print(\"ran\")");
    session_.runCached("/virtual/a.hvx");
    EXPECT_EQ(printed(), "ran\nran\n");
}

TEST_F(Session, RequestSessionsShareTheImage) {
    writeFile(root_ / "app/lib.hvx", "print(\"lib\")\nlet shared = [1]");
    writeFile(root_ / "app/late.hvx", "let late = \"late\"");
    session_.loadSource("", "import \"app/lib.hvx\"\nlet counter = 1");
    EXPECT_EQ(printed(), "lib\n");
    session_.freeze();

    RuntimeSession request(session_, RuntimeSession::OverImage{});
    request.loadSource("", "import \"app/lib.hvx\"\ncounter = 2\nlet added = shared[0]\n"
                           "func load() { import \"app/late.hvx\" }\nload()\n"
                           "print(counter + added + late)");
    EXPECT_EQ(printed(), "3late\n"); // lib is not imported again
    RuntimeSession other(session_, RuntimeSession::OverImage{});
    other.loadSource("", "print(counter)");
    EXPECT_EQ(printed(), "1\n");
    EXPECT_FALSE(session_.interpreter().globals()->isDefined("added"));
    EXPECT_FALSE(session_.interpreter().globals()->isDefined("late"));
}

TEST_F(Session, ListsHtmlBlocksAndComponents) {
    session_.loadSource("", "component Card { html {<div class=\"card\"></div>} }\n"
                            "component Alert { html {<p>alert</p>} }\n"
                            "component Card { html {<div>again</div>} }\n"
                            "func page() { return html { <h1>{{ title }}</h1> } }\n"
                            "route \"/\" { if (true) { return html { <p>a</p> } } }\n"
                            "func same() { return html { <h1>{{ title }}</h1> } }\n");
    EXPECT_EQ(routes_.componentSources(),
              (std::vector<std::string>{"<div>again</div>", "<p>alert</p>"}));
    EXPECT_EQ(session_.htmlBlockSources(),
              (std::vector<std::string>{" <h1>{{ title }}</h1> ", " <p>a</p> "}));
}

// Where no request is being answered there is no session to work on and
// no form input kept: the members of `session` fail, old() gives defaults.
TEST_F(Session, SessionMembersNeedARequest) {
    server::defineSessionBuiltins(session_.interpreter());
    session_.interpreter().setCallValue("session", server::makeSessionValue());
    session_.loadSource("app/main.hvx",
                        "route \"/\" {\n  return session.flash(\"notice\")\n}\n"
                        "route \"/old\" { return [old(\"email\"), old(\"a\", 1)] }");
    EXPECT_EQ(errorOf([&] { routes_.dispatch(session_.interpreter(), "GET", "/", {}); }),
              "[ERROR] Route: /\nFile: app/main.hvx:2:32\nMessage: session is only available "
              "while a request is answered.");
    EXPECT_EQ(routes_.dispatch(session_.interpreter(), "GET", "/old", {}).toString(), "[, 1]");
    session_.interpreter().clearCallValues();
}

TEST_F(Session, DumpsTheTreeBeforeRunning) {
    RuntimeSession debugging(in_, out_, DebugDumps{.ast = true});
    debugging.loadSource("", "print(1)");
    const std::string text = printed();
    EXPECT_NE(text.find("Call"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n1\n")) << text;
}

TEST_F(Session, DumpsTheBytecodeAfterTheTreeBeforeRunning) {
    struct Case {
        std::string_view name;
        DebugDumps dumps;
    };
    const Case cases[] = {
        {"bytecode alone", {.bytecode = true}},
        {"tree, then bytecode", {.ast = true, .bytecode = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSession debugging(in_, out_, c.dumps);
        debugging.loadSource("", "func fib(n) { if (n < 2) { return n }\n"
                                 "return fib(n - 1) + fib(n - 2) }\nprint(fib(10))");
        const std::string text = printed();
        const std::size_t function = text.find("func fib (line 1): 1 parameter(s)");
        ASSERT_NE(function, std::string::npos) << text;
        EXPECT_NE(text.find("CallGlobal", function), std::string::npos) << text;
        EXPECT_EQ(text.starts_with("Program\n"), c.dumps.ast) << text;
        EXPECT_TRUE(text.ends_with("\n55\n")) << text;
    }
}

} // namespace
} // namespace halvix
