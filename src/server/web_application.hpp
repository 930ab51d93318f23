#pragma once

#include "project/settings.hpp"
#include "runtime/session.hpp"
#include "server/csrf_exemption.hpp"
#include "server/csrf_guard.hpp"
#include "server/http_server.hpp"
#include "server/public_folder.hpp"
#include "server/route_table.hpp"
#include "server/script_session.hpp"
#include "server/send_file_folders.hpp"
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
// each request runs in a session of its own over the image. Scripts see
// the configuration as `config`; the application itself reads its
// settings, read once from it.
// The session store may outlive the application (a development server
// keeps its visitors' sessions across reloads); without one given, the
// application makes its own.
class WebApplication final : public Application, public ErrorViews {
public:
    WebApplication(std::string appPath, std::string viewsPath, std::string publicPath,
                   std::istream& in, std::ostream& out, DebugDumps dumps, Value configuration,
                   std::shared_ptr<SessionStore> sessions = nullptr);
    // The same with the settings already read from `configuration`. Throws
    // when its "body_temp_folder", "secret_key" or "csrf_exempt" is bad.
    WebApplication(std::string appPath, std::string viewsPath, const std::string& publicPath,
                   std::istream& in, std::ostream& out, DebugDumps dumps,
                   const Value& configuration, ProjectSettings settings,
                   std::shared_ptr<SessionStore> sessions);
    WebApplication(const WebApplication&) = delete;
    WebApplication& operator=(const WebApplication&) = delete;

    // Loads the route files and compiles the views; throws when the project
    // cannot be served.
    void load();

    // The file opened, with its content type and the Cache-Control of the
    // mode ("static_max_age" in production).
    [[nodiscard]] std::optional<StaticFile> findStaticFile(const std::string& path) const override;
    [[nodiscard]] std::optional<HttpResponse> routeRequest(const HttpRequest& request) override;
    // At "health_path": readiness, which probes the session store and the
    // database; with "?live", liveness, which touches neither.
    [[nodiscard]] std::optional<HttpResponse>
    answerOwnEndpoint(const HttpRequest& request) override;
    [[nodiscard]] std::string allowedMethods(const std::string& path) const override {
        return routes_.allowedMethods(path);
    }
    [[nodiscard]] const ErrorViews* errorViews() const override {
        return errorViewStatuses_.empty() ? nullptr : this;
    }
    // views/errors/<status>.hvx, rendered in a session of its own within
    // the request time budget.
    [[nodiscard]] std::optional<std::string> renderErrorView(std::int32_t status,
                                                             const Value& data) const override;
    // Whether the request asks the server's own endpoints (its health, its
    // metrics), which the request log leaves out.
    [[nodiscard]] bool isOwnEndpoint(const HttpRequest& request) const;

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
    // The base session, for a script that runs over the project in place of
    // its route files: an application that hands it out is never load()ed.
    [[nodiscard]] RuntimeSession& scriptSession() { return base_; }
    [[nodiscard]] const RouteRegistry& routes() const { return routes_; }
    [[nodiscard]] SessionStore& sessionStore() { return *sessions_; }
    [[nodiscard]] const ProjectSettings& settings() const { return settings_; }
    // The connection limits (the host is the server's to set); checked
    // when the application was made.
    [[nodiscard]] const ServerSettings& serverSettings() const { return settings_.server.value(); }
    // The CSRF token a page made for a request with these cookies would
    // carry (what request.csrf() gives a route), and the Set-Cookie values
    // issuing it makes: how an in-process client submits a form as a
    // browser does.
    struct PageToken {
        std::string token;
        std::vector<std::string> cookies;
    };
    [[nodiscard]] PageToken csrfTokenFor(const HttpRequest& request);
    // The session cookie's attributes: "; Path=/; HttpOnly; SameSite=Lax"
    // and "; Secure" when configured.
    [[nodiscard]] const std::string& cookieAttributes() const { return cookieAttributes_; }

private:
    // A request's session, read from the store only when asked, and its
    // CSRF tokens.
    struct RequestGuards {
        std::shared_ptr<SessionHandle> session;
        std::shared_ptr<CsrfGuard> csrf;
    };
    [[nodiscard]] RequestGuards guardsFor(const HttpRequest& request);
    // The Set-Cookie values of the guards once the request is answered.
    [[nodiscard]] std::vector<std::string> cookiesOf(const RequestGuards& guards) const;
    // The response of a request that passed the CSRF check: the route run
    // in a session over the base one.
    [[nodiscard]] HttpResponse runRoute(const HttpRequest& request, const RouteTable::Match& route,
                                        const std::shared_ptr<SessionHandle>& session,
                                        const std::shared_ptr<CsrfGuard>& csrf) const;
    // The route's response with its timings, or the 500 page when it failed.
    [[nodiscard]] HttpResponse runRouteIn(const HttpRequest& request,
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
    TemplateEngine templates_;
    ProjectSettings settings_;
    std::istream& in_;
    std::ostream& out_;
    DebugDumps dumps_;
    // Whether routed responses say where their time went (Server-Timing):
    // in development, and with "performance_metrics" in production.
    bool serverTiming_;
    std::string cookieAttributes_;
    PublicFolder publicFolder_;
    BodyLimits bodyLimits_;
    SendFileFolders sendFileFolders_;
    // Under "secret_key", or this process's own key.
    CsrfSigner csrfSigner_;
    // "csrf_exempt": the paths whose state changes need no token.
    CsrfExemption csrfExemption_;
    RuntimeSession base_;
    // What the loaded program declared; after base_, so it goes first.
    RouteRegistry routes_;
    std::shared_ptr<SessionStore> sessions_;
    Value sessionObject_ = makeSessionValue(); // the same `session` for every request
    std::vector<std::pair<std::string, std::string>> loadedSources_;
    std::vector<std::string> routeDescriptions_;
    std::vector<std::string> viewNames_;
    // The statuses of the views under errors/, read at load.
    std::vector<std::int32_t> errorViewStatuses_;
};

} // namespace halvix::server
