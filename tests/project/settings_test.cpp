#include "project/settings.hpp"

#include "project/config.hpp"
#include "runtime/json.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

using test::errorOf;
using ::testing::PrintToString;

ProjectSettings settingsOf(std::string_view json) { return loadProjectSettings(parseJson(json)); }

std::string seconds(std::chrono::milliseconds span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Each key read from "{}" and from a file that sets it.
TEST(ProjectSettings, ReadEachKeyOrItsDefault) {
    using Settings = const ProjectSettings&;
    const std::string hardware = std::to_string(hardwareWorkerThreads());
    const struct {
        std::string_view json;
        std::string (*read)(Settings);
        std::string byDefault;
        std::string set;
    } cases[] = {
        {R"({"env": "production"})", [](Settings s) { return PrintToString(s.production); },
         "false", "true"},
        {R"({"worker_threads": 3})", [](Settings s) { return std::to_string(s.workerThreads); },
         hardware, "3"},
        {R"({"worker_threads": 3, "max_queue_size": 0})",
         [](Settings s) { return std::to_string(s.maxQueueSize); },
         std::to_string(16 * hardwareWorkerThreads()), "48"},
        {R"({"template_cache_limit": 9})",
         [](Settings s) { return std::to_string(s.templateCacheLimit); }, "256", "9"},
        {R"({"max_fragment_cache_size": 7, "fragment_cache_limit": 8})",
         [](Settings s) { return std::to_string(s.fragmentCacheLimit); }, "512", "7"},
        {R"({"request_timeout": -1})", [](Settings s) { return std::to_string(s.requestTimeout); },
         "30", "30"},
        {R"({"request_timeout": 0})", [](Settings s) { return std::to_string(s.requestTimeout); },
         "30", "0"},
        {R"({"env": "production"})", [](Settings s) { return PrintToString(s.showErrors); }, "true",
         "false"},
        {R"({"env": "production", "show_errors": true})",
         [](Settings s) { return PrintToString(s.showErrors); }, "true", "true"},
        {R"({"secure_cookies": true})", [](Settings s) { return PrintToString(s.secureCookies); },
         "false", "true"},
        {R"({"performance_metrics": 1})",
         [](Settings s) { return PrintToString(s.performanceMetrics); }, "false", "false"},
        {R"({"autoescape": true})", [](Settings s) { return PrintToString(s.autoescape); }, "false",
         "true"},
        {R"({"live_reload": false})", [](Settings s) { return PrintToString(s.liveReload); },
         "true", "false"},
        {R"({"open_browser": "no"})", [](Settings s) { return PrintToString(s.openBrowser); },
         "true", "true"},
        {R"({"static_max_age": 60})", [](Settings s) { return std::to_string(s.staticMaxAge); },
         "0", "60"},
        {R"({"session_ttl": -4})", [](Settings s) { return std::to_string(s.sessions.ttl); },
         "3600", "-4"},
        {R"({"session_cleanup_seconds": 5})",
         [](Settings s) { return std::to_string(s.sessions.cleanupInterval); }, "30", "5"},
        {R"({"max_session_count": 2})",
         [](Settings s) { return std::to_string(s.sessions.maxSessions); }, "4096", "2"},
        {R"({"sessions": {"driver": "redis", "url": "redis://h:1/2", "password": 5}})",
         [](Settings s) {
             return s.sessions.driver + " " + s.sessions.redisUrl + " " +
                    PrintToString(s.sessions.redisPassword) + " " + s.sessions.redisPrefix;
         },
         "memory redis://127.0.0.1:6379/0 (nullopt) halvix:session:",
         "redis redis://h:1/2 (nullopt) halvix:session:"},
        {R"({"sessions": {"driver": "sqlite", "path": "s.db", "password": "pw"}})",
         [](Settings s) {
             return s.sessions.driver + " " + s.sessions.sqlitePath.string() + " " +
                    PrintToString(s.sessions.redisPassword);
         },
         "memory storage/sessions.sqlite (nullopt)", "sqlite s.db (\"pw\")"},
        {R"({"sessions": "sqlite"})", [](Settings s) { return s.sessions.driver; }, "memory",
         "memory"},
        {R"({"max_body_size": 1000, "body_buffer_size": 10, "body_temp_folder": "tmp"})",
         [](Settings s) {
             const server::ServerSettings& server = s.server.value();
             return std::to_string(server.maxBodySize) + " " +
                    std::to_string(server.bodyStorage.bufferSize) + " " +
                    server.bodyStorage.folder.string();
         },
         "8388608 65536 storage/tmp", "1000 10 tmp"},
        {R"({"max_form_fields": 3, "max_upload_files": 0, "max_connections": "many",
             "max_requests_per_connection": 7})",
         [](Settings s) {
             const server::ServerSettings& server = s.server.value();
             return std::to_string(server.bodyLimits.maxFormFields) + " " +
                    std::to_string(server.bodyLimits.maxUploadFiles) + " " +
                    std::to_string(server.maxConnections) + " " +
                    std::to_string(server.maxRequestsPerConnection);
         },
         "1000 20 10000 1000", "3 20 10000 7"},
        {R"({"header_timeout": 0, "body_timeout": 5, "keep_alive_timeout": 5, "send_timeout": 2,
             "queue_timeout": 3, "shutdown_timeout": 99999999999999})",
         [](Settings s) {
             const server::ServerSettings& server = s.server.value();
             return seconds(server.headerTimeout) + " " + seconds(server.bodyTimeout) + " " +
                    seconds(server.keepAliveTimeout) + " " + seconds(server.sendTimeout) + " " +
                    seconds(server.queueTimeout) + " " + seconds(server.shutdownTimeout);
         },
         "10 30 0 30 10 10", "10 5 5 2 3 31536000"},
        {R"({"secret_key": "0123456789abcdef0123456789abcdef"})",
         [](Settings s) { return PrintToString(s.secretKey.value()); }, "(nullopt)",
         "(\"0123456789abcdef0123456789abcdef\")"},
        {R"({"host": "0.0.0.0"})", [](Settings s) { return PrintToString(s.host.value()); },
         "(nullopt)", "(\"0.0.0.0\")"},
        {R"({"port": 8080})", [](Settings s) { return std::to_string(s.port.value()); }, "3000",
         "8080"},
        {R"({"log_format": "json"})",
         [](Settings s) {
             return std::string(s.logFormat.value() == LogFormat::Json ? "json" : "text");
         },
         "text", "json"},
        {R"({"trusted_proxies": ["127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"]})",
         [](Settings s) {
             std::string ranges;
             for (const platform::AddressRange& range : s.server.value().trustedProxies) {
                 ranges += platform::formatIpAddress(range.base) + "/" +
                           std::to_string(range.prefixBits) + " ";
             }
             return ranges;
         },
         "", "127.0.0.1/128 10.0.0.0/104 ::1/128 fd00::/8 "},
        {R"({"csrf_exempt": ["/api/", "/webhooks", "/"]})",
         [](Settings s) { return PrintToString(s.csrfExempt.value()); }, "{}",
         R"({ "/api/", "/webhooks", "/" })"},
    };
    const ProjectSettings defaults = settingsOf("{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.read(defaults), c.byDefault);
        EXPECT_EQ(c.read(settingsOf(c.json)), c.set);
    }
}

TEST(ProjectSettings, DatabasePath) {
    const struct {
        std::string_view json;
        std::string expected;
    } cases[] = {
        {"{}", "/project/storage/app.sqlite"},
        {R"({"database": "data/site.db"})", "/project/data/site.db"},
        {R"({"database": {"path": "x.db"}})", "/project/x.db"},
        {R"({"database": {"path": 5}})", "/project/storage/app.sqlite"},
        {R"({"database": 5})", "/project/storage/app.sqlite"},
        {R"({"database": {"url": "postgres://u:secret@db/app"}})", "postgres://u:***@db/app"},
        {R"({"database": {"url": 5, "path": "y.db"}})", "/project/y.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(settingsOf(c.json).database.describe("/project"), c.expected);
    }
}

// Loading never fails; a bad value fails with its message where it is used.
TEST(ProjectSettings, BadValuesFailWhereUsed) {
    using Settings = const ProjectSettings&;
    const struct {
        std::string_view json;
        void (*use)(Settings);
        std::string_view message;
    } cases[] = {
        {R"({"body_temp_folder": 5})", [](Settings s) { (void)s.server.value(); },
         "Config field 'body_temp_folder' must be a string."},
        {R"({"secret_key": "short"})", [](Settings s) { (void)s.secretKey.value(); },
         "Config field 'secret_key' must be at least 32 characters."},
        {R"({"secret_key": 12345})", [](Settings s) { (void)s.secretKey.value(); },
         "Config field 'secret_key' must be a string."},
        {R"({"host": 1})", [](Settings s) { (void)s.host.value(); },
         "Config field 'host' must be a string."},
        {R"({"port": "8080"})", [](Settings s) { (void)s.port.value(); },
         "Config field 'port' must be an integer."},
        {R"({"port": 0})", [](Settings s) { (void)s.port.value(); },
         "Config field 'port' is out of range."},
        {R"({"log_format": "xml"})", [](Settings s) { (void)s.logFormat.value(); },
         "Config field 'log_format' must be \"text\" or \"json\"."},
        {R"({"log_format": 1})", [](Settings s) { (void)s.logFormat.value(); },
         "Config field 'log_format' must be \"text\" or \"json\"."},
        {R"({"trusted_proxies": "127.0.0.1"})", [](Settings s) { (void)s.server.value(); },
         "Config field 'trusted_proxies' must be an array of addresses or CIDR ranges."},
        {R"({"trusted_proxies": ["127.0.0.1", "10.0.0.0/33"]})",
         [](Settings s) { (void)s.server.value(); },
         "Config field 'trusted_proxies' has an entry that is not an address or CIDR range: "
         "10.0.0.0/33."},
        {R"({"trusted_proxies": ["proxy.local"]})", [](Settings s) { (void)s.server.value(); },
         "Config field 'trusted_proxies' has an entry that is not an address or CIDR range: "
         "proxy.local."},
        {R"({"csrf_exempt": "/api/"})", [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' must be an array of paths that start with '/'."},
        {R"({"csrf_exempt": {"path": "/api/"}})", [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' must be an array of paths that start with '/'."},
        {R"({"csrf_exempt": ["/api/", "webhooks/"]})",
         [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' has an entry that is not a path starting with '/': "
         "webhooks/."},
        {R"({"csrf_exempt": [""]})", [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' has an entry that is not a path starting with '/': ."},
        {R"({"csrf_exempt": [7]})", [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' has an entry that is not a path starting with '/': 7."},
        {R"({"csrf_exempt": ["\n/api"]})", [](Settings s) { (void)s.csrfExempt.value(); },
         "Config field 'csrf_exempt' has an entry that is not a path starting with '/': "
         "\\n/api."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ProjectSettings settings = settingsOf(c.json);
        EXPECT_EQ(errorOf([&] { c.use(settings); }), c.message);
    }
}

} // namespace
} // namespace halvix
