// `halvix test` through the real binary: output, exit statuses, filtering
// and the database each test file gets.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runHalvix;
using test::writeFile;

// A project with one route, a function its tests call, and a migration;
// "request_timeout" is short so that an endless test ends soon.
class TestCommand : public test::ProjectFolderTest {
protected:
    TestCommand() {
        writeFile(root_ / "halvix.config.json", R"({"request_timeout": 1})");
        writeFile(root_ / "app/main.hvx", "func total(price, count) { return price * count }\n"
                                          "route \"/\" { return \"home\" }\n");
        fs::create_directories(root_ / "views");
        writeFile(root_ / "migrations/001_items.sql", "CREATE TABLE items (name TEXT);");
    }

    [[nodiscard]] test::ProcessResult halvixTest(const std::vector<std::string>& args = {}) const {
        std::vector<std::string> all{"test"};
        all.insert(all.end(), args.begin(), args.end());
        return runHalvix(all, root_);
    }
};

constexpr std::string_view kPassing = R"(test "multiplies the price" {
  expect_equal(total(3, 4), 12)
}

test "sees the test environment" {
  expect(config.env == "test")
}
)";

constexpr std::string_view kFailing = R"(test "compares totals" {
  expect_equal(total(2, 2), 5)
}

test "checks a condition" {
  expect(total(1, 1) > 1, "one item costs more than one")
}

test "reports an error" {
  let missing = no_such_name
}

test "compares long texts" {
  expect_equal("first\nsecond\nthird", "first\nsecond!\nthird")
}

test "passes after the failures" {
  expect(true)
}
)";

TEST_F(TestCommand, PassingAndFailingFiles) {
    writeFile(root_ / "tests/cart_test.hvx", kPassing);
    const test::ProcessResult passing = halvixTest();
    EXPECT_EQ(passing.exitCode, 0);
    EXPECT_EQ(passing.out, "ok   multiplies the price\n"
                           "ok   sees the test environment\n"
                           "2 passed, 0 failed\n");

    writeFile(root_ / "tests/orders/totals_test.hvx", kFailing);
    writeFile(root_ / "tests/helpers.hvx", "not a test file: never loaded (");
    const test::ProcessResult failing = halvixTest();
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_EQ(failing.out, "ok   multiplies the price\n"
                           "ok   sees the test environment\n"
                           "FAIL compares totals\n"
                           "     tests/orders/totals_test.hvx:2: expect_equal: the values differ\n"
                           "       actual:   4\n"
                           "       expected: 5\n"
                           "FAIL checks a condition\n"
                           "     tests/orders/totals_test.hvx:6: expect: one item costs more "
                           "than one\n"
                           "FAIL reports an error\n"
                           "     tests/orders/totals_test.hvx:10: Undefined variable "
                           "'no_such_name'.\n"
                           "FAIL compares long texts\n"
                           "     tests/orders/totals_test.hvx:14: expect_equal: the texts differ "
                           "at line 2, column 7\n"
                           "       actual:   \"second\"\n"
                           "       expected: \"second!\"\n"
                           "ok   passes after the failures\n"
                           "3 passed, 4 failed\n");
}

TEST_F(TestCommand, PathsAndFilterChooseTheTests) {
    writeFile(root_ / "tests/cart_test.hvx", kPassing);
    writeFile(root_ / "tests/orders/totals_test.hvx", kFailing);
    const test::ProcessResult filtered = halvixTest({"--filter", "price"});
    EXPECT_EQ(filtered.exitCode, 0);
    EXPECT_EQ(filtered.out, "ok   multiplies the price\n1 passed, 0 failed\n");

    const test::ProcessResult named = halvixTest({"tests/orders", "--filter", "after"});
    EXPECT_EQ(named.exitCode, 0);
    EXPECT_EQ(named.out, "ok   passes after the failures\n1 passed, 0 failed\n");

    const test::ProcessResult missing = halvixTest({"tests/none_test.hvx"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.out, "Test path not found: tests/none_test.hvx\n");

    const test::ProcessResult misuse = halvixTest({"--filter"});
    EXPECT_EQ(misuse.exitCode, 2);
    EXPECT_TRUE(misuse.out.starts_with("[ERROR] --filter requires a value.\n")) << misuse.out;
}

// Each file gets a database of its own with the migrations applied, shared
// by its tests in order and removed afterwards; the project's is untouched.
TEST_F(TestCommand, EachFileHasAFreshDatabase) {
    writeFile(root_ / "storage/app.sqlite", "the project's own bytes");
    constexpr std::string_view kWrites = R"hvx(const db = sqlite.open(config.database.path)
print(config.database.path)

test "adds a row" {
  db.query("INSERT INTO items (name) VALUES (?)", ["pen"])
  expect_equal(len(db.query("SELECT name FROM items")), 1)
}

test "still sees it in the same file" {
  expect_equal(db.query("SELECT name FROM items"), [{name: "pen"}])
}
)hvx";
    writeFile(root_ / "tests/a_test.hvx", kWrites);
    writeFile(root_ / "tests/b_test.hvx", kWrites);
    const test::ProcessResult result = halvixTest();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // Each file printed its database's path before its tests ran.
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7U) << result.out;
    for (const std::size_t i : {1U, 4U}) {
        EXPECT_EQ(lines[i], "ok   adds a row");
        EXPECT_EQ(lines[i + 1], "ok   still sees it in the same file");
    }
    EXPECT_EQ(lines[6], "4 passed, 0 failed");
    EXPECT_NE(lines[0], lines[3]);
    for (const std::size_t i : {0U, 3U}) {
        EXPECT_FALSE(fs::exists(fs::path(lines[i]).parent_path())) << lines[i];
        EXPECT_FALSE(lines[i].starts_with(root_.string())) << lines[i];
    }
    EXPECT_EQ(readFile(root_ / "storage/app.sqlite"), "the project's own bytes");
}

// Scripts that name the project's database by its path, as many do, reach
// the run's database too: through a route the client calls, and directly.
TEST_F(TestCommand, TheProjectDatabaseNamedByItsPathIsTheRunsToo) {
    writeFile(root_ / "storage/app.sqlite", "the project's own bytes");
    writeFile(root_ / "app/items.hvx",
              "const items = sqlite.open(\"storage/app.sqlite\")\n"
              "route \"/items\" method POST {\n"
              "  items.exec(\"INSERT INTO items (name) VALUES (?)\", [request.form(\"name\")])\n"
              "  return items.scalar(\"SELECT count(*) FROM items\")\n"
              "}\n");
    writeFile(root_ / "tests/items_test.hvx",
              R"hvx(const direct = sqlite.open("./storage/../storage/app.sqlite")

test "a route writes the run's database" {
  expect_equal(client.post("/items", {form: {name: "pen"}}).body, "1")
  expect_equal(direct.scalar("SELECT name FROM items"), "pen")
}
)hvx");
    const test::ProcessResult result = halvixTest();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out, "ok   a route writes the run's database\n1 passed, 0 failed\n");
    EXPECT_EQ(readFile(root_ / "storage/app.sqlite"), "the project's own bytes");
}

TEST_F(TestCommand, AnEndlessTestFailsAlone) {
    writeFile(root_ / "tests/loop_test.hvx", "test \"never ends\" {\n  while (true) { }\n}\n"
                                             "test \"runs next\" { expect_equal(1, 1) }\n");
    const test::ProcessResult result = halvixTest();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "FAIL never ends\n"
                          "     tests/loop_test.hvx:2: Request timed out after 1 s.\n"
                          "ok   runs next\n"
                          "1 passed, 1 failed\n");
}

TEST_F(TestCommand, LoadErrorsEndTheRunWithStatusTwo) {
    const struct {
        std::string_view name, source, out;
    } cases[] = {
        {"a syntax error", "test \"broken\" {\n  let = 1\n}\n",
         "tests/bad_test.hvx:2:7: Expected variable name.\n\n  let = 1\n      ^\n"},
        {"a route in a test file", "route \"/x\" { return 1 }\n",
         "tests/bad_test.hvx:1:1: Routes cannot be declared in test files.\n"},
        {"a test declared twice", "test \"a\" { }\ntest \"a\" { }\n",
         "tests/bad_test.hvx:2:1: Test \"a\" is declared twice.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root_ / "tests/bad_test.hvx", c.source);
        const test::ProcessResult result = halvixTest();
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(TestCommand, AProjectWithoutTests) {
    const test::ProcessResult result = halvixTest();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "No test files found (tests/**/*_test.hvx).\n0 passed, 0 failed\n");
}

TEST_F(TestCommand, TheStarterPassesItsTests) {
    ASSERT_EQ(runHalvix({"create", "site"}, root_).exitCode, 0);
    const test::ProcessResult result = runHalvix({"test"}, root_ / "site");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "ok   the home page welcomes the visitor\n"
                          "ok   the greeting escapes the name\n"
                          "ok   the contact form shows what was sent\n"
                          "ok   the contact form is refused without its token\n"
                          "ok   the site has its name\n"
                          "ok   the database has the migrations applied\n"
                          "6 passed, 0 failed\n");
    EXPECT_FALSE(fs::exists(root_ / "site/storage/app.sqlite"));
}

TEST_F(TestCommand, TestsAreDeclaredOnlyInTestFiles) {
    writeFile(root_ / "app/main.hvx", "route \"/\" { return 1 }\ntest \"here\" { }\n");
    writeFile(root_ / "tests/a_test.hvx", kPassing);
    const test::ProcessResult result = halvixTest();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "app/main.hvx:2:1: Tests can only be declared in test files.\n");
}

} // namespace
} // namespace halvix
