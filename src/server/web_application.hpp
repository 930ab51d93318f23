#pragma once

#include "runtime/session.hpp"
#include "server/csrf_guard.hpp"
#include "server/http_server.hpp"
#include "server/route_table.hpp"
#include "server/session_store.hpp"
#include "templates/template_engine.hpp"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvix::server {

// One loaded project, ready to serve: the base runtime session with every
// route file loaded, the template engine over the views, the session store
// and the configuration. After load() the base session is a frozen program
// image and only the engine and the store change, which lock themselves;
// each request runs in a session of its own over the image.
// The session store may outlive the application (a development server
// keeps its visitors' sessions across reloads); without one given, the
// application makes its own.
class WebApplication final : public Application {
public:
    WebApplication(std::string appPath, std::string viewsPath, std::string publicPath,
                   std::istream& in, std::ostream& out, bool debugAst, Value configuration,
                   std::shared_ptr<SessionStore> sessions = nullptr);
    WebApplication(const WebApplication&) = delete;
    WebApplication& operator=(const WebApplication&) = delete;

    // Loads the route files and compiles the views; throws when the project
    // cannot be served.
    void load();

    // The file opened, with its content type and the Cache-Control of the
    // mode ("static_max_age" in production).
    [[nodiscard]] std::optional<StaticFile> findStaticFile(const std::string& path) const override;
    [[nodiscard]] std::optional<HttpResponse> handleRequest(const HttpRequest& request) override;

    // A session for one request over the loaded one.
    [[nodiscard]] std::unique_ptr<RuntimeSession> makeRequestSession() const;
    [[nodiscard]] std::vector<std::string> routeDescriptions() const { return routeDescriptions_; }
    [[nodiscard]] std::vector<std::string> viewNames() const;
    void precompileViews() const;
    [[nodiscard]] Value describeCompiledTemplates() const { return templates_.describeCache(); }
    [[nodiscard]] Value statistics() const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& loadedSources() const {
        return loadedSources_;
    }
    [[nodiscard]] const RuntimeSession& baseSession() const { return base_; }
    [[nodiscard]] const RouteRegistry& routes() const { return routes_; }
    [[nodiscard]] const Value& configuration() const { return configuration_; }
    [[nodiscard]] SessionStore& sessionStore() { return *sessions_; }

    // Configuration, read on every call.
    [[nodiscard]] std::int64_t workerThreads() const;
    [[nodiscard]] std::int64_t maxQueueSize() const;
    [[nodiscard]] std::int64_t templateCacheLimit() const;
    [[nodiscard]] std::int64_t fragmentCacheLimit() const;
    [[nodiscard]] std::int64_t maxSessionCount() const;
    [[nodiscard]] std::int64_t sessionTtl() const;
    [[nodiscard]] bool secureCookies() const;
    [[nodiscard]] bool performanceMetricsEnabled() const { return performanceMetrics_; }
    [[nodiscard]] bool isProductionMode() const;
    // "request_timeout": seconds a request's scripts may run (and the route
    // files at load); 0 is no limit.
    static constexpr std::int64_t kDefaultRequestTimeout = 30;
    [[nodiscard]] std::int64_t requestTimeout() const { return requestTimeout_; }
    // "show_errors": whether a failed request's page tells what failed and
    // where; by default only outside production.
    [[nodiscard]] bool showErrors() const;
    // Whether routed responses say where their time went (Server-Timing):
    // in development, and with "performance_metrics" in production.
    [[nodiscard]] bool sendsServerTiming() const { return serverTiming_; }
    // The connection limits of max_body_size, max_connections,
    // max_requests_per_connection and the *_timeout keys (the host is the
    // server's to set).
    [[nodiscard]] ServerSettings serverSettings() const;
    // The session cookie's attributes: "; Path=/; HttpOnly; SameSite=Lax"
    // and "; Secure" when configured.
    [[nodiscard]] const std::string& cookieAttributes() const { return cookieAttributes_; }

private:
    [[nodiscard]] std::int64_t sessionCleanupInterval() const;
    // verify_csrf() and request.method(), which read the request's state.
    static void registerRequestFunctions(Interpreter& interpreter);
    // The response of a request that passed the CSRF check: the route run
    // in a session over the base one.
    [[nodiscard]] HttpResponse runRoute(const HttpRequest& request, const RouteTable::Match& route,
                                        const std::shared_ptr<SessionHandle>& session,
                                        const std::shared_ptr<CsrfGuard>& csrf) const;
    // The route's response with its timings, or the 500 page when it failed.
    [[nodiscard]] HttpResponse dispatchRoute(const HttpRequest& request,
                                             const RouteTable::Match& route,
                                             Interpreter& interpreter) const;
    // The 500 response for a request whose route failed.
    [[nodiscard]] HttpResponse failureResponse(const HttpRequest& request,
                                               const std::exception& error) const;
    // The .hvx files of the views folder, relative, "/"-separated, sorted.
    [[nodiscard]] std::vector<std::string> scanViewNames() const;
    void compileViews() const;

    std::string appPath_;
    std::string viewsPath_;
    std::string publicPath_;
    TemplateEngine templates_;
    Value configuration_;
    std::istream& in_;
    std::ostream& out_;
    bool debugAst_;
    // Read from the configuration once, as every request asks for them.
    bool performanceMetrics_;
    std::int64_t requestTimeout_;
    std::string cookieAttributes_;
    bool serverTiming_;
    std::string staticCacheControl_;
    BodyLimits bodyLimits_;
    // Under "secret_key", or this process's own key.
    CsrfSigner csrfSigner_;
    RuntimeSession base_;
    // What the loaded program declared; after base_, so it goes first.
    RouteRegistry routes_;
    std::shared_ptr<SessionStore> sessions_;
    std::vector<std::pair<std::string, std::string>> loadedSources_;
    std::vector<std::string> routeDescriptions_;
    std::vector<std::string> viewNames_;
};

// The .hvx files under `folder`, recursively, in path order; empty when
// the folder is missing.
[[nodiscard]] std::vector<std::filesystem::path>
listSourceFiles(const std::filesystem::path& folder);
// Whether a source text declares routes: its first line of code is not
// markup and some line starts with "route ".
[[nodiscard]] bool isRouteFile(std::string_view text);

} // namespace halvix::server
