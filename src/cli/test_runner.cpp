#include "cli/test_runner.hpp"

#include "base/fail.hpp"
#include "base/logger.hpp"
#include "base/printable.hpp"
#include "cli/migrations.hpp"
#include "lang/declarations.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"
#include "project/config.hpp"
#include "project/layout.hpp"
#include "runtime/expectations.hpp"
#include "runtime/json.hpp"
#include "runtime/sqlite_module.hpp"
#include "server/test_client.hpp"
#include "server/web_application.hpp"

#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

namespace halvix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTestFileSuffix = "_test.hvx";
constexpr std::string_view kDefaultTestFolder = "tests";
// The environment a test run's configuration names.
constexpr std::string_view kTestEnvironment = "test";

bool isTestFile(const fs::path& path) {
    return path.filename().string().ends_with(kTestFileSuffix);
}

// A folder of its own under the system's temporary one, holding a test
// file's database (and SQLite's journal beside it); removed with it.
class TemporaryDatabase {
public:
    TemporaryDatabase() {
        std::string pattern = (fs::temp_directory_path() / "halvix-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            fail("Unable to create a temporary database folder.");
        folder_ = pattern;
    }
    ~TemporaryDatabase() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    TemporaryDatabase(const TemporaryDatabase&) = delete;
    TemporaryDatabase& operator=(const TemporaryDatabase&) = delete;

    [[nodiscard]] fs::path path() const { return folder_ / "test.sqlite"; }

private:
    fs::path folder_;
};

// Where a test file's statements declare: its tests, in order. Routes and
// components belong to the application; a test file finds its components.
class TestTable final : public Declarations {
public:
    explicit TestTable(const Declarations& application) : application_(application) {}

    void declareRoute(RouteHandlerPtr, const SourceSpan& span) override {
        throw RuntimeError("Routes cannot be declared in test files.", span);
    }
    void declareComponent(const std::string&, Component component) override {
        throw RuntimeError("Components cannot be declared in test files.", component.origin);
    }
    [[nodiscard]] const Component* findComponent(const std::string& name) const override {
        return application_.findComponent(name);
    }
    void declareTest(TestCase test, const SourceSpan& span) override {
        if (!names_.insert(test.name).second) {
            throw RuntimeError("Test \"" + printable(test.name) + "\" is declared twice.", span);
        }
        tests_.push_back(std::move(test));
    }
    [[nodiscard]] const std::vector<TestCase>& tests() const { return tests_; }

private:
    const Declarations& application_;
    std::set<std::string> names_;
    std::vector<TestCase> tests_;
};

// The lines of a run: one for each test, a failure's report under it,
// and the closing count.
class TestReport {
public:
    explicit TestReport(std::ostream& out) : out_(out), coloured_(platform::stdoutIsTerminal()) {}

    void passed(const std::string& name) {
        ++passed_;
        out_ << paint(logColour(LogLevel::Ok), "ok  ") << ' ' << printable(name) << '\n';
    }
    // `where` is "file:line", or "" when the failure names no place.
    void failed(const std::string& name, const std::string& where, const std::string& message) {
        ++failed_;
        out_ << paint(logColour(LogLevel::Error), "FAIL") << ' ' << printable(name) << '\n';
        std::string text = where.empty() ? message : where + ": " + message;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            out_ << "     " << printable(std::string_view(text).substr(start, end - start)) << '\n';
            start = end + 1;
        }
    }
    [[nodiscard]] int close() {
        out_ << passed_ << " passed, " << failed_ << " failed\n";
        return failed_ == 0 ? kTestsPassed : kTestsFailed;
    }
    [[nodiscard]] std::ostream& out() { return out_; }

private:
    [[nodiscard]] std::string paint(std::string_view colour, std::string_view text) const {
        if (!coloured_) return std::string(text);
        return std::string(colour) + std::string(text) + std::string(kColourReset);
    }

    std::ostream& out_;
    bool coloured_;
    int passed_ = 0;
    int failed_ = 0;
};

std::string placeOf(const SourceSpan& span) {
    if (span.file == nullptr) return {};
    return *span.file + ":" + std::to_string(span.startLine);
}

// The project's configuration as a test run sees it: "env" is "test", and
// the database is the run's own SQLite file.
Value testConfiguration(const fs::path& configFile, const fs::path& database) {
    Value config = loadJsonObjectFile(configFile);
    setEnvironment(config, kTestEnvironment);
    Object section;
    section.emplace("path", Value(database.string()));
    setMember(config, "database", Value(std::move(section)));
    return config;
}

// One test file against an application of its own over `database`.
// Throws on a load error: the file or the project cannot be loaded.
class TestFileRun {
public:
    TestFileRun(const ProjectLayout& layout, const fs::path& file, const fs::path& database,
                std::ostream& out)
        : application_(layout.appPath.string(), layout.viewsPath.string(),
                       layout.publicPath.string(), std::cin, out, DebugDumps{},
                       testConfiguration(layout.configFile, database)),
          file_(file), tests_(application_.routes()) {
        (void)migrateSqliteFile(database, layout.root / "migrations");
        application_.load();
        session_ = application_.makeRequestSession();
    }

    void run(const std::string& filter, TestReport& report) {
        Interpreter& interpreter = session_->interpreter();
        defineTestGlobals(*session_);
        interpreter.setDeclarations(&tests_);
        withinBudget(interpreter, [&] {
            session_->loadSource(RuntimeSession::normalizePath(file_).string(),
                                 platform::readWholeFileOr(file_, "Unable to read test file: "));
        });
        for (const TestCase& test : tests_.tests()) {
            if (test.name.find(filter) != std::string::npos) runOne(interpreter, test, report);
        }
    }

private:
    // What a test file sees besides the project's globals: one set for
    // each file, over the file's own application.
    void defineTestGlobals(RuntimeSession& session) {
        defineExpectations(session.interpreter());
        session.defineGlobal("client", server::makeTestClient(application_), true);
    }

    template <typename Run>
    void withinBudget(Interpreter& interpreter, Run&& run) {
        interpreter.setTimeBudget(application_.settings().requestTimeout);
        try {
            run();
        } catch (...) {
            interpreter.setTimeBudget(0);
            throw;
        }
        interpreter.setTimeBudget(0);
    }

    void runOne(Interpreter& interpreter, const TestCase& test, TestReport& report) {
        try {
            withinBudget(interpreter, [&] { interpreter.runTest(test); });
            report.passed(test.name);
        } catch (const HalvixError& error) {
            report.failed(test.name, placeOf(error.span()), error.what());
        } catch (const std::exception& error) {
            report.failed(test.name, placeOf(test.declaration->span), error.what());
        }
    }

    server::WebApplication application_;
    fs::path file_;
    std::unique_ptr<RuntimeSession> session_;
    // Holds scopes of the session: ends first, so the session frees them.
    TestTable tests_;
};

// Runs `run` on a thread of its own and hands on what it threw. SQLite
// connections are kept per thread: they close as the thread ends.
template <typename Run>
void runOnOwnThread(Run&& run) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            run();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

// The folder the run starts from, as `start` finds it.
ProjectLayout testLayout(const fs::path& root) {
    return makeProjectLayout(root, "app", "views", "public");
}

} // namespace

std::vector<fs::path> findTestFiles(const fs::path& root, const std::vector<std::string>& paths) {
    const std::vector<std::string> named =
        paths.empty() ? std::vector<std::string>{std::string(kDefaultTestFolder)} : paths;
    std::set<fs::path> files;
    for (const std::string& name : named) {
        const fs::path path = root / name;
        if (platform::isRegularFile(path)) {
            files.insert(path.lexically_relative(root));
        } else if (platform::isDirectory(path)) {
            (void)platform::forEachRegularFile(path, [&](const fs::path& file) {
                if (isTestFile(file)) files.insert(file.lexically_relative(root));
            });
        } else if (!paths.empty()) {
            fail("Test path not found: " + name);
        }
    }
    return {files.begin(), files.end()};
}

int runTests(const TestOptions& options, std::ostream& out) {
    const fs::path root = fs::current_path();
    TestReport report(out);
    try {
        const ProjectLayout layout = testLayout(root);
        const std::vector<fs::path> files = findTestFiles(root, options.paths);
        if (files.empty()) out << "No test files found (tests/**/*_test.hvx).\n";
        for (const fs::path& file : files) {
            const TemporaryDatabase database;
            runOnOwnThread([&] {
                const SqliteFileRedirect project(migrationDatabasePath(), database.path());
                TestFileRun(layout, file, database.path(), out).run(options.filter, report);
            });
        }
    } catch (const std::exception& error) {
        out << describeError(error) << '\n';
        return kTestsNotRun;
    }
    return report.close();
}

} // namespace halvix
