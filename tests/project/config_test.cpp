#include "project/config.hpp"
#include "project/layout.hpp"
#include "runtime/json.hpp"

#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

TEST(Config, IntegerRules) {
    const struct {
        std::string_view json;
        std::int64_t positive;     // max_template_cache_size, alias template_cache_limit
        std::int64_t firstPresent; // session_ttl, alias session_ttl_seconds
    } cases[] = {
        {"{}", 256, 3600},
        {R"({"max_template_cache_size": "big", "template_cache_limit": 100})", 100, 3600},
        {R"({"max_template_cache_size": -5, "template_cache_limit": 100})", 256, 3600},
        {R"({"max_template_cache_size": 0})", 256, 3600},
        {R"({"template_cache_limit": 7})", 7, 3600},
        {R"({"session_ttl": 0})", 256, 1},
        {R"({"session_ttl": -30, "session_ttl_seconds": 99})", 256, 1},
        {R"({"session_ttl": "x", "session_ttl_seconds": 99})", 256, 3600},
        {R"({"session_ttl_seconds": 99})", 256, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Value config = parseJson(c.json);
        EXPECT_EQ(
            readPositiveInteger(config, {"max_template_cache_size", "template_cache_limit"}, 256),
            c.positive);
        EXPECT_EQ(readFirstPresent(config, {"session_ttl", "session_ttl_seconds"}, 3600),
                  c.firstPresent);
    }
    EXPECT_EQ(readPositiveInteger(parseJson(R"({"worker_threads": "8"})"), {"worker_threads"}, 4),
              4);
}

TEST(Config, BooleanRules) {
    const struct {
        std::string_view json;
        bool metrics;
        bool openBrowser;
    } cases[] = {
        {"{}", false, true},
        {R"({"performance_metrics": true, "open_browser": false})", true, false},
        {R"({"performance_metrics": 1, "open_browser": 0})", false, true},
        {R"({"performance_metrics": "true", "open_browser": "no"})", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Value config = parseJson(c.json);
        EXPECT_EQ(readBoolean(config, "performance_metrics"), c.metrics);
        EXPECT_EQ(readBooleanOr(config, "open_browser", true), c.openBrowser);
    }
}

TEST(Config, PortRule) {
    const struct {
        std::string_view json;
        std::string expected;
    } cases[] = {
        {"{}", "3000"},
        {R"({"port": 8080})", "8080"},
        {R"({"port": 1})", "1"},
        {R"({"port": 65535})", "65535"},
        {R"({"port": 0})", "Config field 'port' is out of range."},
        {R"({"port": 70000})", "Config field 'port' is out of range."},
        {R"({"port": "8080"})", "Config field 'port' must be an integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string result;
        const std::string error =
            errorOf([&] { result = std::to_string(readConfiguredPort(parseJson(c.json))); });
        EXPECT_EQ(error == "no error" ? result : error, c.expected);
    }
}

TEST(Config, Environment) {
    const Value config = parseJson(R"({"env": "production", "name": "kept"})");
    EXPECT_TRUE(isProductionEnvironment(config));
    setEnvironment(config, "dev");
    EXPECT_FALSE(isProductionEnvironment(config));
    EXPECT_EQ(config.asObject()->at("env").asString(), "dev");
    EXPECT_EQ(config.asObject()->at("name").asString(), "kept");
    EXPECT_GE(hardwareWorkerThreads(), 1);
}

// A server pinned to fewer processors (taskset, a container's CPU limit)
// starts as many workers as it may run at once.
TEST(Config, WorkerThreadsFollowTheProcessorsAllowed) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    int first = 0;
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::int64_t pinned = hardwareWorkerThreads();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(hardwareWorkerThreads(), CPU_COUNT(&original));
}

TEST(Layout, LocatesAndRequiresFolders) {
    const test::TempDir dir;
    const fs::path& root = dir.path();
    EXPECT_EQ(errorOf([&] { (void)makeProjectLayout(root, "app", "views", "public"); }),
              "Expected app directory at: " + (root / "app").string());

    std::ofstream(root / "app") << "not a folder";
    EXPECT_EQ(errorOf([&] { (void)makeProjectLayout(root, "app", "views", "public"); }),
              "Expected app directory at: " + (root / "app").string());
    fs::remove(root / "app");

    fs::create_directories(root / "source");
    EXPECT_EQ(errorOf([&] { (void)makeProjectLayout(root, "source", "views", "public"); }),
              "Expected views directory at: " + (root / "views").string());
    fs::create_directories(root / "views");
    const ProjectLayout layout = makeProjectLayout(root, "source", "views", "public");
    EXPECT_EQ(layout.configFile, root / "halvix.config.json");
    EXPECT_EQ(layout.appPath, root / "source");
    EXPECT_EQ(layout.publicPath, root / "public");
    const fs::path absoluteViews = root / "views";
    EXPECT_EQ(makeProjectLayout(root, "source", absoluteViews.string(), "p").viewsPath,
              absoluteViews);

    EXPECT_EQ(errorOf([&] { (void)makeBuildLayout(root, "build"); }),
              "Expected build output directory at: " + (root / "build").string());
    fs::create_directories(root / "build/app");
    EXPECT_EQ(errorOf([&] { (void)makeBuildLayout(root, "build"); }),
              "Expected built views directory at: " + (root / "build/views").string());
    fs::create_directories(root / "build/views");
    const BuildLayout build = makeBuildLayout(root, "build");
    EXPECT_EQ(build.manifestFile, root / "build/halvix.build.json");
    EXPECT_EQ(build.configFile, root / "build/halvix.config.json");
}

TEST(Layout, WritesFilesAndFolders) {
    const test::TempDir dir;
    const fs::path file = dir.path() / "a/b/c.txt";
    writeTextFile(file, std::string("line\r\nbytes\0end", 15));
    EXPECT_EQ(test::readFile(file), std::string("line\r\nbytes\0end", 15));

    ensureDirectory(dir.path() / "a/b"); // exists: nothing to do
    EXPECT_EQ(errorOf([&] { ensureDirectory(file); }),
              "Expected a directory path but found a file: " + file.string());
    EXPECT_EQ(errorOf([&] { writeTextFile(file / "x.txt", "x"); }),
              "Expected a directory path but found a file: " + file.string());
    EXPECT_EQ(errorOf([&] { writeTextFile(dir.path() / "a", "x"); }),
              "Failed to open file for writing: " + (dir.path() / "a").string());
}

} // namespace
} // namespace halvix
