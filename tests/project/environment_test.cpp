#include "project/deployed_config.hpp"
#include "project/environment.hpp"
#include "runtime/json.hpp"

#include "support/process.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using ::testing::PrintToString;
using Variables = std::map<std::string, std::string, std::less<>>;

EnvironmentLookup lookupIn(const Variables& variables) {
    return [&variables](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Each variable over the file's key, and what the file says without it.
TEST(EnvironmentSettings, VariablesOverrideTheFile) {
    using Settings = const ProjectSettings&;
    const struct {
        std::string_view name;
        Variables variables;
        std::string (*read)(Settings);
        std::string fromFile;
        std::string fromEnvironment;
    } cases[] = {
        {"HALVIX_PORT",
         {{"HALVIX_PORT", "8081"}},
         [](Settings s) { return std::to_string(s.port.value()); },
         "3001",
         "8081"},
        {"PORT",
         {{"PORT", "8082"}},
         [](Settings s) { return std::to_string(s.port.value()); },
         "3001",
         "8082"},
        {"HALVIX_PORT before PORT",
         {{"HALVIX_PORT", "8083"}, {"PORT", "8084"}},
         [](Settings s) { return std::to_string(s.port.value()); },
         "3001",
         "8083"},
        {"HALVIX_HOST",
         {{"HALVIX_HOST", "10.0.0.7"}},
         [](Settings s) { return PrintToString(s.host.value()); },
         "(\"127.0.0.1\")",
         "(\"10.0.0.7\")"},
        {"DATABASE_URL",
         {{"DATABASE_URL", "postgresql://u:pw@db/app"}},
         [](Settings s) { return s.database.describe("/p"); },
         "/p/file.db",
         "postgresql://u:***@db/app"},
        {"REDIS_URL",
         {{"REDIS_URL", "redis://cache:6380/1"}},
         [](Settings s) { return s.sessions.driver + " " + s.sessions.redisUrl; },
         "redis redis://file:6379/0",
         "redis redis://cache:6380/1"},
        {"HALVIX_REDIS_PASSWORD",
         {{"HALVIX_REDIS_PASSWORD", "from-env"}},
         [](Settings s) { return PrintToString(s.sessions.redisPassword); },
         "(\"from-file\")",
         "(\"from-env\")"},
        {"HALVIX_SECRET_KEY",
         {{"HALVIX_SECRET_KEY", kSecret}},
         [](Settings s) { return PrintToString(s.secretKey.value()); },
         "(nullopt)",
         "(\"" + kSecret + "\")"},
        {"a variable of no setting",
         {{"HALVIX_WORKER_THREADS", "2"}},
         [](Settings s) { return std::to_string(s.workerThreads); },
         "5",
         "5"},
    };
    const std::string_view file =
        R"({"port": 3001, "host": "127.0.0.1", "database": "file.db", "worker_threads": 5,
            "sessions": {"driver": "redis", "url": "redis://file:6379/0", "password": "from-file"}})";
    const Variables none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(loadProjectSettings(parseJson(file), lookupIn(none))), c.fromFile);
        EXPECT_EQ(c.read(loadProjectSettings(parseJson(file), lookupIn(c.variables))),
                  c.fromEnvironment);
    }
}

// A variable is checked as its key is, and its error names it; a good
// variable makes a bad key harmless, as --port does.
TEST(EnvironmentSettings, ErrorsNameTheVariable) {
    const struct {
        std::string_view file;
        Variables variables;
        std::string error;
    } cases[] = {
        {"{}",
         {{"HALVIX_PORT", "eighty"}},
         "Environment variable 'HALVIX_PORT' must be an integer."},
        {"{}", {{"PORT", "80 "}}, "Environment variable 'PORT' must be an integer."},
        {"{}", {{"HALVIX_PORT", "65536"}}, "Environment variable 'HALVIX_PORT' is out of range."},
        {"{}", {{"HALVIX_PORT", "0"}}, "Environment variable 'HALVIX_PORT' is out of range."},
        {"{}",
         {{"HALVIX_PORT", "-99999999999999999999"}},
         "Environment variable 'HALVIX_PORT' is out of range."},
        {R"({"port": 8080})",
         {{"HALVIX_PORT", "x"}, {"PORT", "8081"}},
         "Environment variable 'HALVIX_PORT' must be an integer."},
        {R"({"port": "x"})", {{"PORT", "8081"}}, "no error"},
        {R"({"port": "x"})", {}, "Config field 'port' must be an integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + PrintToString(c.variables));
        const ProjectSettings settings =
            loadProjectSettings(parseJson(c.file), lookupIn(c.variables));
        EXPECT_EQ(errorOf([&] { (void)settings.port.value(); }), c.error);
    }
    const Variables shortKey{{"HALVIX_SECRET_KEY", "short"}};
    const Variables goodKey{{"HALVIX_SECRET_KEY", kSecret}};
    const Value badFileKey = parseJson(R"({"secret_key": 5})");
    EXPECT_EQ(errorOf([&] {
                  (void)loadProjectSettings(badFileKey, lookupIn(shortKey)).secretKey.value();
              }),
              "Environment variable 'HALVIX_SECRET_KEY' must be at least 32 characters.");
    EXPECT_EQ(errorOf([&] {
                  (void)loadProjectSettings(badFileKey, lookupIn(goodKey)).secretKey.value();
              }),
              "no error");
}

// Scripts see the port, host and database URL in use; never the secrets.
TEST(EnvironmentSettings, ConfigShowsWhatIsNotSecret) {
    const struct {
        std::string_view file;
        std::string shown;
    } cases[] = {
        {"{}", R"({"port":8081,"host":"0.0.0.0","database":{"path":"storage/app.sqlite",)"
               R"("url":"postgresql://db/app"}})"},
        {R"({"database": "a.db", "secret_key": "f"})",
         R"({"database":{"path":"a.db","url":"postgresql://db/app"},"secret_key":"f",)"
         R"("port":8081,"host":"0.0.0.0"})"},
        {R"({"database": {"path": "b.db", "url": "postgresql://file/app"}})",
         R"({"database":{"path":"b.db","url":"postgresql://db/app"},"port":8081,)"
         R"("host":"0.0.0.0"})"},
    };
    const Variables variables{{"PORT", "8081"},
                              {"HALVIX_HOST", "0.0.0.0"},
                              {"DATABASE_URL", "postgresql://db/app"},
                              {"REDIS_URL", "redis://:pw@cache"},
                              {"HALVIX_REDIS_PASSWORD", "pw"},
                              {"HALVIX_SECRET_KEY", kSecret}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Value config = parseJson(c.file);
        (void)loadProjectSettings(config, lookupIn(variables));
        EXPECT_EQ(toJson(config), toJson(parseJson(c.shown)));
    }
    const Value config = parseJson(R"({"port": 1})");
    (void)loadProjectSettings(config, lookupIn({{"PORT", "x"}}));
    EXPECT_EQ(toJson(config), toJson(parseJson(R"({"port":1})")))
        << "a bad variable leaves the key";
}

// The process's own variables; an empty one counts as unset.
TEST(EnvironmentSettings, TheProcessEnvironment) {
    const test::ScopedEnvironmentVariable set("HALVIX_TEST_SET", "value");
    const test::ScopedEnvironmentVariable empty("HALVIX_TEST_EMPTY", "");
    const EnvironmentLookup environment = processEnvironment();
    EXPECT_EQ(environment("HALVIX_TEST_SET"), "value");
    EXPECT_EQ(environment("HALVIX_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(environment("HALVIX_TEST_UNSET"), std::nullopt);
}

// serve and migrate read one file: the build's copy when there is one.
TEST(DeployedConfiguration, TheBuildsCopyWhenThereIsOne) {
    const test::TempDir dir;
    const fs::path project = dir.path() / "halvix.config.json";
    const fs::path copy = dir.path() / "build/halvix.config.json";
    const auto write = [](const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    const struct {
        std::string_view name;
        std::optional<std::string_view> project, copy;
        std::string used;
        bool warns;
    } cases[] = {
        {"neither", std::nullopt, std::nullopt, "{}", false},
        {"the project's alone", R"({"port": 1})", std::nullopt, R"({"port":1})", false},
        {"the copy alone", std::nullopt, R"({"port": 2})", R"({"port":2})", false},
        {"the same but env", R"({"port": 1, "env": "dev"})", R"({"port": 1, "env": "production"})",
         R"({"port":1,"env":"production"})", false},
        {"different", R"({"port": 1})", R"({"port": 2, "env": "production"})",
         R"({"port":2,"env":"production"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(project);
        fs::remove(copy);
        if (c.project) write(project, *c.project);
        if (c.copy) write(copy, *c.copy);
        const DeployedConfiguration deployed = loadDeployedConfiguration(project, copy);
        EXPECT_EQ(deployed.file, c.copy ? copy : project);
        EXPECT_EQ(toJson(deployed.config), toJson(parseJson(c.used)));
        EXPECT_EQ(deployed.warning.has_value(), c.warns);
    }
    const test::ScopedWorkingDirectory inProject(dir.path());
    EXPECT_EQ(loadDeployedConfiguration(project, copy).warning,
              "build/halvix.config.json differs from halvix.config.json; using "
              "build/halvix.config.json (run halvix build to bring the change in)");
}

} // namespace
} // namespace halvix
