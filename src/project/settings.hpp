#pragma once

#include "base/fail.hpp"
#include "base/logger.hpp"
#include "lang/value.hpp"
#include "project/server_settings.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix {

// A setting whose bad value is an error only where the setting is used: a
// port given on the command line makes a bad "port" harmless, as it was
// never read. The error keeps the reading's exact message.
template <typename T>
class Checked {
public:
    // What `read` returns, or the message it threw as a std::runtime_error.
    template <typename Read>
    [[nodiscard]] static Checked of(Read read) {
        Checked checked;
        try {
            checked.value_.emplace(read());
        } catch (const std::runtime_error& error) {
            checked.error_ = error.what();
        }
        return checked;
    }

    // Whether the reading gave a value (value() does not throw).
    [[nodiscard]] bool holdsValue() const { return value_.has_value(); }

    // Throws the reading's error when the value was bad.
    [[nodiscard]] const T& value() const {
        if (!value_) fail(error_);
        return *value_;
    }

private:
    Checked() = default;

    std::optional<T> value_;
    std::string error_;
};

// "sessions": which store keeps the visitors' sessions, and for how long.
struct SessionSettings {
    static constexpr std::int64_t kDefaultTtlSeconds = 3600;
    static constexpr std::int64_t kDefaultCleanupSeconds = 30;
    static constexpr std::int64_t kDefaultMaxSessions = 4096;

    // Checked when the store is made, which a reload does not do.
    std::string driver = "memory";
    std::filesystem::path sqlitePath = "storage/sessions.sqlite"; // relative to the project
    std::string redisUrl = "redis://127.0.0.1:6379/0";
    // A password of its own keeps the secret out of the URL.
    std::optional<std::string> redisPassword;
    std::string redisPrefix = "halvix:session:";
    // As configured, as the summary shows them; the application gives the
    // store at least 1 second of each.
    std::int64_t ttl = kDefaultTtlSeconds;
    std::int64_t cleanupInterval = kDefaultCleanupSeconds;
    std::int64_t maxSessions = kDefaultMaxSessions;
};

// "database": the project's PostgreSQL URL, else its SQLite file.
struct DatabaseSettings {
    std::optional<std::string> url;
    std::filesystem::path path = "storage/app.sqlite"; // relative to the project
    // Where the project's data goes, for messages: the URL without its
    // password, or the SQLite path joined to `root`.
    [[nodiscard]] std::string describe(const std::filesystem::path& root) const;
};

inline constexpr std::string_view kDefaultHealthPath = "/__halvix/health";

// Configured secrets shorter than this are refused: they could be guessed.
inline constexpr std::size_t kMinimumSecretLength = 32;
// `secret` when long enough, else a std::runtime_error "<source> must be
// at least 32 characters." (`source` as "Config field 'secret_key'").
[[nodiscard]] std::string checkedSecretKey(std::string secret, std::string_view source);

// Everything halvix.config.json says to the servers and commands, read once
// when the file is loaded, with each key's default (the rules of
// config.hpp). Scripts still see the object itself as `config`.
struct ProjectSettings {
    static constexpr std::int64_t kDefaultRequestTimeout = 30;

    bool production; // "env" is "production"
    std::int64_t workerThreads;
    std::int64_t maxQueueSize;
    std::int64_t templateCacheLimit;
    std::int64_t fragmentCacheLimit;
    // Seconds a request's scripts may run (and the route files at load);
    // 0 is no limit.
    std::int64_t requestTimeout;
    // Whether a failed request's page tells what failed and where; by
    // default only outside production.
    bool showErrors;
    bool secureCookies;
    bool performanceMetrics;
    bool autoescape;
    bool liveReload;
    bool openBrowser;
    std::int64_t staticMaxAge;
    SessionSettings sessions;
    DatabaseSettings database;
    // "health_path": where the server answers whether it is ready (and,
    // with "?live", whether it runs) before any route or file.
    std::string healthPath;
    // A "body_temp_folder" that is not a string fails when an application
    // is made, as does a bad "secret_key" or "csrf_exempt"; a bad "host" or
    // "port" only when the command line does not give one.
    Checked<server::ServerSettings> server;
    Checked<std::optional<std::string>> secretKey;
    // "csrf_exempt": path prefixes, each starting with '/', whose routes
    // need no CSRF token; none by default.
    Checked<std::vector<std::string>> csrfExempt;
    Checked<std::optional<std::string>> host;
    Checked<std::uint16_t> port;
    // Checked when a server starts, before its first line in that format.
    Checked<LogFormat> logFormat;
    // "send_file_folders": folders besides storage/ that send_file() may
    // read, as configured (relative to the project, or absolute); checked
    // when an application is made.
    Checked<std::vector<std::filesystem::path>> sendFileFolders;
};

// Reads the loaded object; never throws (see Checked).
[[nodiscard]] ProjectSettings loadProjectSettings(const Value& config);

} // namespace halvix
