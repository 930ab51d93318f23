#include "server/web_application.hpp"

#include "base/fail.hpp"
#include "platform/files.hpp"
#include "server/health_check.hpp"
#include "server/route_files.hpp"
#include "server/route_value.hpp"
#include "server/script_request.hpp"
#include "server/script_session.hpp"
#include "server/send_file.hpp"

#include <algorithm>
#include <charconv>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

using platform::isDirectory;

std::string readSourceFile(const fs::path& path) {
    return platform::readWholeFileOr(path, "Unable to open source file: ");
}

constexpr std::string_view kErrorViewFolder = "errors/";

// The statuses of views named errors/<status>.hvx.
std::vector<std::int32_t> errorViewStatuses(const std::vector<std::string>& viewNames) {
    std::vector<std::int32_t> statuses;
    for (const std::string& name : viewNames) {
        if (!name.starts_with(kErrorViewFolder) || !name.ends_with(".hvx")) continue;
        const std::string_view stem = std::string_view(name).substr(
            kErrorViewFolder.size(), name.size() - kErrorViewFolder.size() - 4);
        std::int32_t status = 0;
        const auto [end, failed] = std::from_chars(stem.data(), stem.data() + stem.size(), status);
        if (failed == std::errc() && end == stem.data() + stem.size()) statuses.push_back(status);
    }
    return statuses;
}

std::string cookieAttributesFor(const ProjectSettings& settings) {
    std::string attributes = "; Path=/; HttpOnly; SameSite=Lax";
    if (settings.secureCookies) attributes += "; Secure";
    return attributes;
}

} // namespace

WebApplication::WebApplication(std::string appPath, std::string viewsPath, std::string publicPath,
                               std::istream& in, std::ostream& out, DebugDumps dumps,
                               Value configuration, std::shared_ptr<SessionStore> sessions)
    : WebApplication(std::move(appPath), std::move(viewsPath), publicPath, in, out, dumps,
                     configuration, loadProjectSettings(configuration), std::move(sessions)) {}

WebApplication::WebApplication(std::string appPath, std::string viewsPath,
                               const std::string& publicPath, std::istream& in, std::ostream& out,
                               DebugDumps dumps, const Value& configuration,
                               ProjectSettings settings, std::shared_ptr<SessionStore> sessions)
    : appPath_(std::move(appPath)), viewsPath_(std::move(viewsPath)), templates_(viewsPath_),
      settings_(std::move(settings)), in_(in), out_(out), dumps_(dumps),
      serverTiming_(!settings_.production || settings_.performanceMetrics),
      cookieAttributes_(cookieAttributesFor(settings_)),
      publicFolder_(publicPath, settings_.production, settings_.staticMaxAge),
      bodyLimits_(serverSettings().bodyLimits),
      sendFileFolders_(fs::current_path(), settings_.sendFileFolders.value()),
      csrfSigner_(settings_.secretKey.value()), csrfExemption_(settings_.csrfExempt.value()),
      base_(in_, out_, dumps_),
      sessions_(sessions ? std::move(sessions) : std::make_shared<MemorySessionStore>()) {
    templates_.installHooks(base_.interpreter());
    defineRequestBuiltins(base_.interpreter());
    defineSessionBuiltins(base_.interpreter());
    defineSendFile(base_.interpreter());
    defineCookieBuiltins(base_.interpreter(), serverCookiePolicy(settings_.secureCookies));
    defineAbortBuiltin(base_.interpreter());
    base_.interpreter().setDeclarations(&routes_);
    base_.defineGlobal("config", configuration, true);
    const SessionSettings& session = settings_.sessions;
    sessions_->setTtl(std::max<std::int64_t>(session.ttl, 1));
    sessions_->setCleanupInterval(std::max<std::int64_t>(session.cleanupInterval, 1));
    sessions_->setMaxSessions(static_cast<std::uint64_t>(session.maxSessions));
    templates_.setProductionMode(settings_.production);
    templates_.setAutoescape(settings_.autoescape);
    templates_.setCacheLimits(static_cast<std::uint64_t>(settings_.templateCacheLimit),
                              static_cast<std::uint64_t>(settings_.fragmentCacheLimit));
}

void WebApplication::load() {
    if (!isDirectory(viewsPath_)) fail("Views directory not found: " + viewsPath_);
    const std::string sourceFolder = isDirectory(appPath_) ? appPath_ : viewsPath_;
    const std::vector<fs::path> files = listSourceFiles(sourceFolder);
    if (files.empty()) fail("No .hvx source files were found in: " + sourceFolder);

    loadedSources_.clear();
    // A top-level endless loop is a load error, not a hang.
    base_.interpreter().setTimeBudget(settings_.requestTimeout);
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
    errorViewStatuses_ = errorViewStatuses(viewNames_);
    compileViews();
    if (settings_.production) {
        templates_.precompileTemplates(viewNames_);
        templates_.precompileFragments(base_.htmlBlockSources(), {});
        templates_.precompileFragments(routes_.componentSources(), viewNames_);
    }
}

std::vector<std::string> WebApplication::viewNames() const {
    // An empty list means load() has not filled it, or there are no views; either way the folder
    // is scanned afresh and the result is not kept.
    return viewNames_.empty() ? scanViewNames() : viewNames_;
}

std::vector<std::string> WebApplication::scanViewNames() const {
    std::vector<std::string> names;
    for (const fs::path& file : listSourceFiles(viewsPath_)) {
        // Names are relative to the views folder, with forward slashes on every platform:
        // "views/admin/list.hvx" under "views" becomes "admin/list.hvx".
        names.push_back(file.lexically_relative(viewsPath_).generic_string());
    }
    // Sorted again because paths compare part by part and strings byte by byte: as paths "a/b.hvx"
    // comes before "a-b.hvx", as strings after it.
    std::sort(names.begin(), names.end());
    return names;
}

void WebApplication::compileViews() const {
    // The result is discarded: the point is that every view goes through the compiler now and not
    // first during a request.
    for (const std::string& name : viewNames_) {
        (void)templates_.compileTemplate(templates_.resolveViewPath(name));
    }
}

void WebApplication::precompileViews() const { compileViews(); }

std::optional<StaticFile> WebApplication::findStaticFile(const std::string& path) const {
    return publicFolder_.find(path);
}

std::optional<HttpResponse> WebApplication::answerOwnEndpoint(const HttpRequest& request) {
    if (request.path != settings_.healthPath) return std::nullopt;
    if (request.target == settings_.healthPath + "?live") return livenessResponse();
    return readinessResponse(probeSessions(*sessions_),
                             probeDatabase(settings_.database, std::filesystem::current_path()));
}

bool WebApplication::isOwnEndpoint(const HttpRequest& request) const {
    if (request.method != "GET" && request.method != "HEAD") return false;
    const std::string& metrics = serverSettings().metricsPath;
    return request.path == settings_.healthPath || (!metrics.empty() && request.path == metrics);
}

std::optional<std::string> WebApplication::renderErrorView(std::int32_t status,
                                                           const Value& data) const {
    if (std::find(errorViewStatuses_.begin(), errorViewStatuses_.end(), status) ==
        errorViewStatuses_.end()) {
        return std::nullopt;
    }
    const std::unique_ptr<RuntimeSession> runtime = makeRequestSession();
    Interpreter& interpreter = runtime->interpreter();
    interpreter.setTimeBudget(settings_.requestTimeout);
    return interpreter.renderTemplate(
        std::string(kErrorViewFolder) + std::to_string(status) + ".hvx", data, SourceSpan{});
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
    members.emplace("worker_threads", Value(settings_.workerThreads));
    members.emplace("max_queue_size", Value(settings_.maxQueueSize));
    members.emplace("template_cache_limit", Value(settings_.templateCacheLimit));
    members.emplace("fragment_cache_limit", Value(settings_.fragmentCacheLimit));
    members.emplace("max_session_count", Value(settings_.sessions.maxSessions));
    members.emplace("session_ttl", Value(settings_.sessions.ttl));
    members.emplace("mode", Value(settings_.production ? "production" : "development"));
    return Value(std::move(members));
}

} // namespace halvix::server
