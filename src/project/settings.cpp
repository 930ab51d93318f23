#include "project/settings.hpp"

#include "base/printable.hpp"
#include "project/config.hpp"
#include "runtime/postgres_connection.hpp"
#include "templates/template_engine.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace halvix {
namespace {

// The string under `name`: nothing when absent, else a string or a
// std::runtime_error naming the field.
std::optional<std::string> readPresentString(const Value& config, std::string_view name) {
    if (!hasMember(config, name)) return std::nullopt;
    return readStringOr(config, name, "");
}

// "secret_key", which signs the CSRF cookies: a string long enough not to
// be guessed, or absent.
std::optional<std::string> readSecretKey(const Value& config) {
    std::optional<std::string> secret = readPresentString(config, "secret_key");
    if (!secret) return std::nullopt;
    return checkedSecretKey(std::move(*secret), "Config field 'secret_key'");
}

// "log_format": "text", the tagged lines, or "json", one object a line.
LogFormat readLogFormat(const Value& config) {
    if (!hasMember(config, "log_format")) return LogFormat::Text;
    const std::optional<std::string> format = readString(config, "log_format");
    if (format == "text") return LogFormat::Text;
    if (format == "json") return LogFormat::Json;
    fail("Config field 'log_format' must be \"text\" or \"json\".");
}

// The string entries of the array under `name`, each read by `parse`:
// none when the key is absent; a std::runtime_error `notArray` when it is
// something else, and "<badEntry>: <entry>." for an entry that is no
// string or that `parse` gives nothing for.
template <typename Parse>
auto readStringEntries(const Value& config, std::string_view name, std::string_view notArray,
                       std::string_view badEntry, Parse parse) {
    std::vector<typename std::invoke_result_t<Parse, const std::string&>::value_type> read;
    if (!hasMember(config, name)) return read;
    const Value& entries = config.asObject()->find(std::string(name))->second;
    if (!entries.isArray()) fail(std::string(notArray));
    for (const Value& entry : *entries.asArray()) {
        auto parsed = entry.isString() ? parse(entry.asString()) : std::nullopt;
        if (!parsed) fail(std::string(badEntry) + ": " + printable(entry.toString()) + ".");
        read.push_back(std::move(*parsed));
    }
    return read;
}

// "trusted_proxies": the peers whose X-Forwarded-For and X-Request-Id are
// believed. None by default, so no client can name its own address.
std::vector<platform::AddressRange> readTrustedProxies(const Value& config) {
    return readStringEntries(
        config, "trusted_proxies",
        "Config field 'trusted_proxies' must be an array of addresses or CIDR ranges.",
        "Config field 'trusted_proxies' has an entry that is not an address or CIDR range",
        [](const std::string& text) { return platform::parseAddressRange(text); });
}

// "csrf_exempt": the path prefixes whose routes take no CSRF token, for
// clients that authenticate with a header. None by default, so every form
// stays protected.
std::vector<std::string> readCsrfExempt(const Value& config) {
    return readStringEntries(
        config, "csrf_exempt",
        "Config field 'csrf_exempt' must be an array of paths that start with '/'.",
        "Config field 'csrf_exempt' has an entry that is not a path starting with '/'",
        [](const std::string& text) {
            return text.starts_with('/') ? std::optional(text) : std::nullopt;
        });
}

// "send_file_folders": folder paths, none by default (storage/ needs none).
std::vector<std::filesystem::path> readSendFileFolders(const Value& config) {
    if (!hasMember(config, "send_file_folders")) return {};
    const Value& entries = config.asObject()->find("send_file_folders")->second;
    if (!entries.isArray()) {
        fail("Config field 'send_file_folders' must be an array of folder paths.");
    }
    std::vector<std::filesystem::path> folders;
    for (const Value& entry : *entries.asArray()) {
        const bool isPath = entry.isString() && !entry.asString().empty() &&
                            entry.asString().find('\0') == std::string::npos;
        if (!isPath) {
            fail("Config field 'send_file_folders' has an entry that is not a folder path: " +
                 printable(entry.toString()) + ".");
        }
        folders.emplace_back(entry.asString());
    }
    return folders;
}

server::ServerSettings readServerSettings(const Value& config) {
    const auto count = [&](std::string_view name, std::size_t fallback) {
        return static_cast<std::size_t>(
            readPositiveInteger(config, {name}, static_cast<std::int64_t>(fallback)));
    };
    // Seconds in the file; a year is more than any of them needs, and the
    // cap keeps the conversion to milliseconds from overflowing.
    const auto seconds = [&](std::string_view name, std::chrono::milliseconds fallback) {
        constexpr std::int64_t kYear = 365LL * 24 * 3600;
        const std::int64_t value = readPositiveInteger(
            config, {name}, std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
        return std::chrono::milliseconds(std::min(value, kYear) * 1000);
    };
    const server::ServerSettings defaults;
    server::ServerSettings settings;
    settings.maxBodySize = count("max_body_size", defaults.maxBodySize);
    settings.bodyStorage.bufferSize = count("body_buffer_size", defaults.bodyStorage.bufferSize);
    settings.bodyStorage.folder =
        readStringOr(config, "body_temp_folder", defaults.bodyStorage.folder.string());
    settings.bodyLimits.maxFormFields = count("max_form_fields", defaults.bodyLimits.maxFormFields);
    settings.bodyLimits.maxUploadFiles =
        count("max_upload_files", defaults.bodyLimits.maxUploadFiles);
    settings.maxConnections = count("max_connections", defaults.maxConnections);
    settings.maxRequestsPerConnection =
        count("max_requests_per_connection", defaults.maxRequestsPerConnection);
    settings.headerTimeout = seconds("header_timeout", defaults.headerTimeout);
    settings.bodyTimeout = seconds("body_timeout", defaults.bodyTimeout);
    settings.keepAliveTimeout = seconds("keep_alive_timeout", defaults.keepAliveTimeout);
    settings.sendTimeout = seconds("send_timeout", defaults.sendTimeout);
    settings.queueTimeout = seconds("queue_timeout", defaults.queueTimeout);
    settings.shutdownTimeout = seconds("shutdown_timeout", defaults.shutdownTimeout);
    settings.metricsPath = readString(config, "metrics_path").value_or("");
    settings.trustedProxies = readTrustedProxies(config);
    return settings;
}

// "sessions" (an object, else the defaults) and the session keys beside it.
SessionSettings readSessionSettings(const Value& config) {
    const Value section = readSection(config, "sessions");
    const SessionSettings defaults;
    return {
        .driver = readString(section, "driver").value_or(defaults.driver),
        .sqlitePath = readString(section, "path").value_or(defaults.sqlitePath.string()),
        .redisUrl = readString(section, "url").value_or(defaults.redisUrl),
        .redisPassword = readString(section, "password"),
        .redisPrefix = readString(section, "prefix").value_or(defaults.redisPrefix),
        .ttl = readFirstPresentInteger(config, {"session_ttl", "session_ttl_seconds"},
                                       SessionSettings::kDefaultTtlSeconds),
        .cleanupInterval =
            readFirstPresentInteger(config, {"session_cleanup_interval", "session_cleanup_seconds"},
                                    SessionSettings::kDefaultCleanupSeconds),
        .maxSessions = readPositiveInteger(config, {"max_session_count"},
                                           SessionSettings::kDefaultMaxSessions),
    };
}

// "database" as a string is the SQLite path; as an object, its "path" and
// "url" strings.
DatabaseSettings readDatabaseSettings(const Value& config) {
    const DatabaseSettings defaults;
    const Value section = readSection(config, "database");
    return {
        .url = readString(section, "url"),
        .path = readString(config, "database")
                    .value_or(readString(section, "path").value_or(defaults.path.string())),
    };
}

std::int64_t readRequestTimeout(const Value& config) {
    constexpr std::int64_t kDefault = ProjectSettings::kDefaultRequestTimeout;
    const std::int64_t seconds = readFirstPresentInteger(config, {"request_timeout"}, kDefault);
    return seconds < 0 ? kDefault : seconds;
}

} // namespace

std::string checkedSecretKey(std::string secret, std::string_view source) {
    if (secret.size() < kMinimumSecretLength) {
        fail(std::string(source) + " must be at least " + std::to_string(kMinimumSecretLength) +
             " characters.");
    }
    return secret;
}

std::string DatabaseSettings::describe(const std::filesystem::path& root) const {
    return url ? redactPassword(*url) : (root / path).string();
}

ProjectSettings loadProjectSettings(const Value& config) {
    const bool production = isProductionEnvironment(config);
    const std::int64_t workerThreads =
        readPositiveInteger(config, {"worker_threads"}, hardwareWorkerThreads());
    return {
        .production = production,
        .workerThreads = workerThreads,
        .maxQueueSize = readPositiveInteger(config, {"max_queue_size"}, 16 * workerThreads),
        .templateCacheLimit =
            readPositiveInteger(config, {"max_template_cache_size", "template_cache_limit"},
                                TemplateEngine::kDefaultTemplateCacheSize),
        .fragmentCacheLimit =
            readPositiveInteger(config, {"max_fragment_cache_size", "fragment_cache_limit"},
                                TemplateEngine::kDefaultFragmentCacheSize),
        .requestTimeout = readRequestTimeout(config),
        .showErrors = readBooleanOr(config, "show_errors", !production),
        .secureCookies = readBoolean(config, "secure_cookies"),
        .performanceMetrics = readBoolean(config, "performance_metrics"),
        .autoescape = readBoolean(config, "autoescape"),
        .liveReload = readBooleanOr(config, "live_reload", true),
        .openBrowser = readBooleanOr(config, "open_browser", true),
        .staticMaxAge = readFirstPresentInteger(config, {"static_max_age"}, 0),
        .sessions = readSessionSettings(config),
        .database = readDatabaseSettings(config),
        .healthPath = readStringOr(config, "health_path", std::string(kDefaultHealthPath)),
        .server = Checked<server::ServerSettings>::of([&] { return readServerSettings(config); }),
        .secretKey = Checked<std::optional<std::string>>::of([&] { return readSecretKey(config); }),
        .csrfExempt = Checked<std::vector<std::string>>::of([&] { return readCsrfExempt(config); }),
        .host = Checked<std::optional<std::string>>::of(
            [&] { return readPresentString(config, "host"); }),
        .port = Checked<std::uint16_t>::of([&] { return readConfiguredPort(config); }),
        .logFormat = Checked<LogFormat>::of([&] { return readLogFormat(config); }),
        .sendFileFolders = Checked<std::vector<std::filesystem::path>>::of(
            [&] { return readSendFileFolders(config); }),
    };
}

} // namespace halvix
