#include "hosts/server_host.hpp"

#include "hosts/live_reload.hpp"
#include "platform/process_limits.hpp"
#include "project/config.hpp"
#include "runtime/json.hpp"
#include "server/session_drivers.hpp"
#include "server/uploads.hpp"

#include <chrono>
#include <cstdlib>

namespace halvix::server {
namespace {

// How much longer than the server's own shutdown timeout the host waits
// for the server thread, which closes what is left at that timeout.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

} // namespace

void logApplicationSummary(Logger& logger, const WebApplication& application,
                           std::string_view routePrefix) {
    const std::vector<std::string> routes = application.routeDescriptions();
    logger.info("Loaded routes: " + std::to_string(routes.size()));
    logger.info("Loaded views: " + std::to_string(application.viewNames().size()));
    const ProjectSettings& settings = application.settings();
    logger.info("Worker threads: " + std::to_string(settings.workerThreads));
    logger.info("Max queue size: " + std::to_string(settings.maxQueueSize));
    logger.info("Template cache: " + std::to_string(settings.templateCacheLimit));
    logger.info("Fragment cache: " + std::to_string(settings.fragmentCacheLimit));
    logger.info("Session TTL: " + std::to_string(settings.sessions.ttl) + "s");
    logger.info("Max sessions: " + std::to_string(settings.sessions.maxSessions));
    // Where data goes, so that a server started from the wrong folder shows.
    logger.info("Database: " + settings.database.describe(std::filesystem::current_path()));
    logger.info("Uploads: " + uploadsFolder().string());
    for (const std::string& route : routes) logger.route(std::string(routePrefix) + route);
}

ServerHost::ServerHost(Logger& logger, std::atomic<bool>& externalStop, std::istream& in,
                       std::ostream& out)
    : logger_(logger), externalStop_(externalStop), in_(in), out_(out) {}

bool ServerHost::takeReloadSignal() { return reloadSignal_ && reloadSignal_->exchange(false); }

void ServerHost::warnWhenRunningAsRoot() {
    if (!platform::runningAsRoot()) return;
    logger_.warn("Running as root: a script error or a hostile request could reach the whole "
                 "system; run Halvix as an unprivileged user.");
}

Value ServerHost::loadServerConfiguration(const std::filesystem::path& configFile,
                                          std::string_view environment) {
    Value config = loadJsonObjectFile(configFile);
    setEnvironment(config, environment);
    return config;
}

void ServerHost::useConfiguredLogFormat(const std::filesystem::path& configFile,
                                        std::string_view environment) {
    try {
        const ProjectSettings settings =
            loadProjectSettings(loadServerConfiguration(configFile, environment));
        logger_.setFormat(settings.logFormat.value());
    } catch (const std::exception&) {
        // Told when the configuration is loaded.
    }
}

std::unique_ptr<WebApplication>
ServerHost::loadApplicationFrom(const std::filesystem::path& app,
                                const std::filesystem::path& views,
                                const std::filesystem::path& publicFolder, DebugDumps dumps,
                                const Value& config, ProjectSettings settings) {
    // Everything from here on, the summary included, in the configured format.
    logger_.setFormat(settings.logFormat.value());
    // The first configuration chooses the store; reloads keep it, and so
    // their visitors' sessions.
    if (!sessions_) {
        sessions_ = makeSessionStore(settings.sessions, std::filesystem::current_path());
    }
    auto application =
        std::make_unique<WebApplication>(app.string(), views.string(), publicFolder.string(), in_,
                                         out_, dumps, config, std::move(settings), sessions_);
    application->load();
    return application;
}

ServerHost::~ServerHost() {
    const std::lock_guard lock(serverMutex_);
    stopServerLocked();
}

void ServerHost::launchServerLocked(platform::Socket listener) {
    serverFailed_ = false;
    {
        const std::lock_guard lock(errorMutex_);
        serverError_.clear();
    }
    ServerSettings settings = application_->serverSettings();
    settings.host = address_.host;
    const ProjectSettings& project = application_->settings();
    // Port 0 asks the system for any free port; reloads keep the one it gave.
    const std::uint16_t port = address_.port != 0 ? address_.port : listeningPort_;
    auto server = std::make_unique<HttpServer>(
        servedApplication(), port,
        [this, &application = *application_](const HttpRequest& request,
                                             const HttpResponse& response) {
            onRequestCompleted(application, request, response);
        },
        static_cast<std::size_t>(project.workerThreads),
        static_cast<std::size_t>(project.maxQueueSize), std::move(settings));
    server->onOverflow([this, &application = *application_](const HttpResponse& page) {
        onQueueOverflow(application, page);
    });
    server->onWarning([this](const std::string& message) { logger_.warn(message); });
    if (listener.valid()) {
        server->listenOn(std::move(listener));
    } else {
        server->listen();
    }
    listeningPort_ = server->listeningPort();
    running_ = std::make_unique<RunningServer>(
        std::move(server), [this](const std::string& message) { reportServerFailure(message); });
}

void ServerHost::stopServerLocked() {
    running_.reset();
    application_.reset();
}

void ServerHost::handOverServerLocked(std::unique_ptr<WebApplication> application) {
    platform::Socket listener = running_->server().shareListener();
    if (!listener.valid()) {
        // No descriptor to spare: the port closes for the moment between.
        drainServerLocked();
        application_ = std::move(application);
        launchServerLocked();
        return;
    }
    // The previous application outlives its server, which serves it.
    std::unique_ptr<WebApplication> previousApplication =
        std::exchange(application_, std::move(application));
    std::unique_ptr<RunningServer> previous = std::move(running_);
    try {
        launchServerLocked(std::move(listener));
    } catch (...) {
        running_ = std::move(previous);
        application_ = std::move(previousApplication);
        throw;
    }
    finishWithinShutdownTimeout(*previous, *previousApplication, true);
}

void ServerHost::reportServerFailure(const std::string& message) {
    {
        const std::lock_guard lock(errorMutex_);
        serverError_ = message;
    }
    serverFailed_ = true;
}

std::optional<std::string> ServerHost::takeServerFailure() {
    if (!serverFailed_.exchange(false)) return std::nullopt;
    const std::lock_guard lock(errorMutex_);
    return std::exchange(serverError_, {});
}

void ServerHost::stopOnServerFailure() {
    if (std::optional<std::string> failure = takeServerFailure()) {
        logger_.error(*failure);
        failed_ = true;
        stopRequested_ = true;
    }
}

void ServerHost::shutDown() {
    logger_.system("Shutting down...");
    if (application_ && metricsEnabled(*application_)) requestLog_.writeStatistics();
    {
        const std::lock_guard lock(serverMutex_);
        drainServerLocked();
    }
    logger_.system("Server stopped");
}

void ServerHost::drainServerLocked() {
    if (running_) finishWithinShutdownTimeout(*running_, *application_, false);
    stopServerLocked();
}

void ServerHost::finishWithinShutdownTimeout(RunningServer& server,
                                             const WebApplication& application, bool handOver) {
    const auto limit = application.serverSettings().shutdownTimeout + kShutdownGrace;
    if (!server.stopWithin(limit, handOver)) {
        // A request that never ends (a script in an endless loop) cannot
        // be interrupted; the process ends without it.
        logger_.error("Requests were still running after the shutdown timeout.");
        logger_.flush();
        std::_Exit(1);
    }
}

std::string ServerHost::serverAddress() const {
    const std::string& host = address_.host;
    const bool local = host.empty() || host == "localhost" || host == "0.0.0.0" || host == "::" ||
                       host == "::1" || host.starts_with("127.");
    std::string shown = local ? "localhost" : host;
    if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    return "http://" + shown + ":" + std::to_string(listeningPort_);
}

void ServerHost::releaseHeld(const HttpServer::ReleaseDecision& decide) {
    const std::lock_guard lock(serverMutex_);
    if (running_) running_->server().releaseHeld(decide);
}

void ServerHost::onRequestCompleted(const WebApplication& application, const HttpRequest& request,
                                    const HttpResponse& response) {
    // Pages waiting for the next reload are not requests anyone asked for.
    if (request.path == kLiveReloadPath) return;
    // Probes every few seconds would bury the requests people made.
    if (application.isOwnEndpoint(request)) return;
    requestLog_.recordAnswer(request, response, metricsEnabled(application));
}

void ServerHost::onQueueOverflow(const WebApplication& application, const HttpResponse& page) {
    requestLog_.recordOverflow(page, metricsEnabled(application));
}

bool ServerHost::metricsEnabled(const WebApplication& application) {
    return application.settings().performanceMetrics;
}

} // namespace halvix::server
