#include "server/web_application.hpp"

#include "cli/config.hpp"
#include "platform/files.hpp"
#include "runtime/text.hpp"
#include "server/url_path.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

using platform::isDirectory;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Every response says nosniff, so browsers take these types at their
// word: a script or font served as application/octet-stream would not load.
std::string_view contentTypeFor(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".html", "text/html; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".json", "application/json; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".xml", "application/xml"},
        {".pdf", "application/pdf"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
    };
    const std::string extension = file.extension().string(); // case-sensitive
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

// Development revalidates every time, so an edited file shows at once;
// production lets caches keep a file "static_max_age" seconds (0 unless
// configured), then revalidate it with its ETag.
std::string staticCacheControlFor(const Value& configuration, bool production) {
    if (!production) return "no-cache";
    const std::int64_t maxAge = readFirstPresentInteger(configuration, {"static_max_age"}, 0);
    return "public, max-age=" + std::to_string(std::max<std::int64_t>(maxAge, 0)) +
           ", must-revalidate";
}

// "secret_key", which signs the CSRF cookies: a string long enough not to
// be guessed, or absent.
std::optional<std::string> configuredSecret(const Value& configuration) {
    constexpr std::string_view kName = "secret_key";
    if (!configuration.isObject() || !configuration.asObject()->contains(kName)) {
        return std::nullopt;
    }
    std::string secret = readStringOr(configuration, kName, "");
    if (secret.size() < CsrfSigner::kMinimumSecretLength) {
        fail("Config field 'secret_key' must be at least " +
             std::to_string(CsrfSigner::kMinimumSecretLength) + " characters.");
    }
    return secret;
}

std::int64_t requestTimeoutIn(const Value& configuration) {
    const std::int64_t seconds = readFirstPresentInteger(
        configuration, {"request_timeout"}, WebApplication::kDefaultRequestTimeout);
    return seconds < 0 ? WebApplication::kDefaultRequestTimeout : seconds;
}

std::string cookieAttributesFor(bool secure) {
    std::string attributes = "; Path=/; HttpOnly; SameSite=Lax";
    if (secure) attributes += "; Secure";
    return attributes;
}

std::string readSourceFile(const fs::path& path) {
    return platform::readWholeFileOr(path, "Unable to open source file: ");
}

} // namespace

std::vector<fs::path> listSourceFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!isDirectory(folder)) return files;
    const bool walked = platform::forEachRegularFile(folder, [&](const fs::path& file) {
        if (file.extension() == ".hvx") files.push_back(file);
    });
    if (!walked) fail("Unable to inspect templates in: " + folder.string());
    std::sort(files.begin(), files.end());
    return files;
}

bool isRouteFile(std::string_view text) {
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.starts_with("//")) continue;
        if (std::exchange(first, false) && (line.starts_with("<") || line.starts_with("extend ") ||
                                            line.starts_with("section "))) {
            return false;
        }
        if (line.starts_with("route ")) return true;
    }
    return false;
}

WebApplication::WebApplication(std::string appPath, std::string viewsPath, std::string publicPath,
                               std::istream& in, std::ostream& out, bool debugAst,
                               Value configuration, std::shared_ptr<SessionStore> sessions)
    : appPath_(std::move(appPath)), viewsPath_(std::move(viewsPath)),
      publicPath_(std::move(publicPath)), templates_(viewsPath_),
      configuration_(std::move(configuration)), in_(in), out_(out), debugAst_(debugAst),
      performanceMetrics_(readBoolean(configuration_, "performance_metrics")),
      requestTimeout_(requestTimeoutIn(configuration_)),
      cookieAttributes_(cookieAttributesFor(secureCookies())),
      serverTiming_(!isProductionMode() || performanceMetricsEnabled()),
      staticCacheControl_(staticCacheControlFor(configuration_, isProductionMode())),
      bodyLimits_(serverSettings().bodyLimits), csrfSigner_(configuredSecret(configuration_)),
      base_(in_, out_, debugAst_),
      sessions_(sessions ? std::move(sessions) : std::make_shared<MemorySessionStore>()) {
    templates_.installHooks(base_.interpreter());
    registerRequestFunctions(base_.interpreter());
    base_.interpreter().setDeclarations(&routes_);
    base_.defineGlobal("config", configuration_, true);
    sessions_->setTtl(std::max<std::int64_t>(sessionTtl(), 1));
    sessions_->setCleanupInterval(std::max<std::int64_t>(sessionCleanupInterval(), 1));
    sessions_->setMaxSessions(static_cast<std::uint64_t>(maxSessionCount()));
    templates_.setProductionMode(isProductionMode());
    templates_.setAutoescape(readBoolean(configuration_, "autoescape"));
    templates_.setCacheLimits(static_cast<std::uint64_t>(templateCacheLimit()),
                              static_cast<std::uint64_t>(fragmentCacheLimit()));
}

void WebApplication::load() {
    if (!isDirectory(viewsPath_)) fail("Views directory not found: " + viewsPath_);
    const std::string sourceFolder = isDirectory(appPath_) ? appPath_ : viewsPath_;
    const std::vector<fs::path> files = listSourceFiles(sourceFolder);
    if (files.empty()) fail("No .hvx source files were found in: " + sourceFolder);

    loadedSources_.clear();
    // A top-level endless loop is a load error, not a hang.
    base_.interpreter().setTimeBudget(requestTimeout());
    for (const fs::path& file : files) {
        std::string text = readSourceFile(file);
        if (!isRouteFile(text)) continue;
        loadedSources_.emplace_back(file.string(), text);
        base_.loadSource(file.string(), text);
    }
    base_.interpreter().setTimeBudget(0);
    base_.freeze();
    if (routes_.handlers().empty()) {
        fail("No routes were registered from source files in: " + sourceFolder);
    }
    routeDescriptions_ = routes_.keys();
    viewNames_ = scanViewNames();
    compileViews();
    if (isProductionMode()) {
        templates_.precompileTemplates(viewNames_);
        templates_.precompileFragments(base_.htmlBlockSources(), {});
        templates_.precompileFragments(routes_.componentSources(), viewNames_);
    }
}

std::vector<std::string> WebApplication::viewNames() const {
    return viewNames_.empty() ? scanViewNames() : viewNames_;
}

std::vector<std::string> WebApplication::scanViewNames() const {
    std::vector<std::string> names;
    for (const fs::path& file : listSourceFiles(viewsPath_)) {
        names.push_back(file.lexically_relative(viewsPath_).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WebApplication::compileViews() const {
    for (const std::string& name : viewNames_) {
        (void)templates_.compileTemplate(templates_.resolveViewPath(name));
    }
}

void WebApplication::precompileViews() const { compileViews(); }

// The path is percent-decoded first, so a file named with a space or é is
// found; the checks after it keep every file inside the public folder.
std::optional<StaticFile> WebApplication::findStaticFile(const std::string& path) const {
    if (path.empty() || path == "/") return std::nullopt;
    const std::optional<std::string> decoded = decodeUrlPath(path);
    if (!decoded) return std::nullopt;
    const fs::path relative = fs::path(decoded->substr(1)).lexically_normal();
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
    }
    for (const fs::path& component : relative) {
        if (component == "..") return std::nullopt;
    }
    const fs::path file = fs::path(publicPath_) / relative;
    std::optional<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::open(file);
    if (!opened) return std::nullopt;
    return StaticFile{std::string(contentTypeFor(file)),
                      std::make_shared<const platform::ReadOnlyFile>(std::move(*opened)),
                      staticCacheControl_};
}

std::unique_ptr<RuntimeSession> WebApplication::makeRequestSession() const {
    return std::make_unique<RuntimeSession>(base_, RuntimeSession::OverImage{});
}

Value WebApplication::statistics() const {
    Object members;
    const auto count = [](std::size_t n) { return Value(static_cast<std::int64_t>(n)); };
    members.emplace("route_count", count(routeDescriptions_.size()));
    members.emplace("view_count", count(viewNames_.size()));
    members.emplace("component_count", count(routes_.componentSources().size()));
    members.emplace("inline_template_count", count(base_.htmlBlockSources().size()));
    members.emplace("worker_threads", Value(workerThreads()));
    members.emplace("max_queue_size", Value(maxQueueSize()));
    members.emplace("template_cache_limit", Value(templateCacheLimit()));
    members.emplace("fragment_cache_limit", Value(fragmentCacheLimit()));
    members.emplace("max_session_count", Value(maxSessionCount()));
    members.emplace("session_ttl", Value(sessionTtl()));
    members.emplace("mode", Value(isProductionMode() ? "production" : "development"));
    return Value(std::move(members));
}

std::int64_t WebApplication::workerThreads() const {
    return readPositiveInteger(configuration_, {"worker_threads"}, hardwareWorkerThreads());
}

std::int64_t WebApplication::maxQueueSize() const {
    return readPositiveInteger(configuration_, {"max_queue_size"}, 16 * workerThreads());
}

std::int64_t WebApplication::templateCacheLimit() const {
    return readPositiveInteger(configuration_, {"max_template_cache_size", "template_cache_limit"},
                               TemplateEngine::kDefaultTemplateCacheSize);
}

std::int64_t WebApplication::fragmentCacheLimit() const {
    return readPositiveInteger(configuration_, {"max_fragment_cache_size", "fragment_cache_limit"},
                               TemplateEngine::kDefaultFragmentCacheSize);
}

std::int64_t WebApplication::maxSessionCount() const {
    return readPositiveInteger(configuration_, {"max_session_count"},
                               SessionStore::kDefaultMaxSessions);
}

std::int64_t WebApplication::sessionTtl() const {
    return readFirstPresentInteger(configuration_, {"session_ttl", "session_ttl_seconds"},
                                   SessionStore::kDefaultTtlSeconds);
}

std::int64_t WebApplication::sessionCleanupInterval() const {
    return readFirstPresentInteger(configuration_,
                                   {"session_cleanup_interval", "session_cleanup_seconds"},
                                   SessionStore::kDefaultCleanupSeconds);
}

bool WebApplication::secureCookies() const { return readBoolean(configuration_, "secure_cookies"); }

bool WebApplication::isProductionMode() const { return isProductionEnvironment(configuration_); }

bool WebApplication::showErrors() const {
    return readBooleanOr(configuration_, "show_errors", !isProductionMode());
}

ServerSettings WebApplication::serverSettings() const {
    const auto count = [&](std::string_view name, std::size_t fallback) {
        return static_cast<std::size_t>(
            readPositiveInteger(configuration_, {name}, static_cast<std::int64_t>(fallback)));
    };
    // Seconds in the file; a year is more than any of them needs, and the
    // cap keeps the conversion to milliseconds from overflowing.
    const auto seconds = [&](std::string_view name, std::chrono::milliseconds fallback) {
        constexpr std::int64_t kYear = 365LL * 24 * 3600;
        const std::int64_t value =
            readPositiveInteger(configuration_, {name},
                                std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
        return std::chrono::milliseconds(std::min(value, kYear) * 1000);
    };
    const ServerSettings defaults;
    ServerSettings settings;
    settings.maxBodySize = count("max_body_size", defaults.maxBodySize);
    settings.bodyStorage.bufferSize = count("body_buffer_size", defaults.bodyStorage.bufferSize);
    settings.bodyStorage.folder =
        readStringOr(configuration_, "body_temp_folder", defaults.bodyStorage.folder.string());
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
    return settings;
}

} // namespace halvix::server
