#include "server/http_server.hpp"

#include "base/http.hpp"
#include "base/printable.hpp"
#include "lang/declarations.hpp"
#include "lang/errors.hpp"
#include "server/request_origin.hpp"

#include <stdexcept>

namespace halvix::server {
namespace {

[[noreturn]] void failWithSocketError(const std::string& message) {
    throw std::runtime_error(message + platform::socketErrorText());
}

// A HEAD request is answered as its GET, without a copy of the request:
// its method reads GET while it is routed, and HEAD again for writing the
// response (without its body) and for the log.
class RoutedAsGet {
public:
    explicit RoutedAsGet(HttpRequest& request) : request_(request) { request_.method = "GET"; }
    ~RoutedAsGet() { request_.method = "HEAD"; }
    RoutedAsGet(const RoutedAsGet&) = delete;
    RoutedAsGet& operator=(const RoutedAsGet&) = delete;

private:
    HttpRequest& request_;
};

// No route matched: a 405 when routes of other methods match the path.
HttpResponse unroutedAnswer(const Application& application, const HttpRequest& request) {
    const std::string allowed = application.allowedMethods(request.path);
    if (allowed.empty()) return notFoundAnswer(request, application.errorViews());
    const std::string message = methodNotAllowedMessage(request.method, request.path, allowed);
    HttpResponse page = errorPage(405, message);
    page.headers.emplace_back("Allow", allowed);
    return errorAnswer(std::move(page), {message, &request, application.errorViews()});
}

// Counts a request in flight for as long as a worker answers it.
class InFlight {
public:
    explicit InFlight(ServerMetrics* metrics) : metrics_(metrics) {
        if (metrics_) metrics_->started();
    }
    ~InFlight() {
        if (metrics_) metrics_->finished();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    ServerMetrics* metrics_;
};

} // namespace

HttpResponse routeRequest(Application& application, HttpRequest& request) {
    if (request.method == "HEAD") {
        const RoutedAsGet asGet(request);
        return routeRequest(application, request);
    }
    if (request.method == "GET") {
        if (std::optional<HttpResponse> own = application.answerOwnEndpoint(request)) {
            return std::move(*own);
        }
        if (const std::optional<StaticFile> file = application.findStaticFile(request.path)) {
            return staticFileResponse(request, *file);
        }
    }
    if (!isRouteMethod(request.method)) return methodNotAllowedPage();
    try {
        if (std::optional<HttpResponse> response = application.routeRequest(request)) {
            return std::move(*response);
        }
        return unroutedAnswer(application, request);
    } catch (const std::exception& error) {
        const std::string description = describeError(error);
        HttpResponse response = errorAnswer(500, description, request, application.errorViews());
        response.error = printable(description);
        response.errorMessage = response.error;
        return response;
    }
}

Routed answerFramedRequest(Application& application, HttpRequest& request) {
    try {
        parseQuery(request);
        return {routeRequest(application, request), true};
    } catch (const HttpError& error) {
        return {errorAnswer(error.status(), error.what(), request, application.errorViews())};
    } catch (const HalvixError& error) {
        return {errorAnswer(500, error.what(), request, application.errorViews())};
    } catch (const std::exception& error) {
        return {errorAnswer(400, error.what(), request, application.errorViews())};
    }
}

HttpServer::HttpServer(Application& application, std::uint16_t port, CompletionCallback onCompleted,
                       std::size_t workerCount, std::size_t queueLimit, ServerSettings settings)
    : application_(application), port_(port), workerCount_(workerCount == 0 ? 4 : workerCount),
      queueLimit_(queueLimit == 0 ? 16 * workerCount_ : queueLimit), settings_(std::move(settings)),
      onCompleted_(std::move(onCompleted)), queue_(queueLimit_, settings_.queueTimeout),
      loop_(settings_, queue_, openConnections_),
      metrics_(settings_.metricsPath.empty() ? nullptr : std::make_unique<ServerMetrics>()) {}

void HttpServer::onOverflow(OverflowCallback callback) { loop_.onOverflow(std::move(callback)); }

void HttpServer::onWarning(WarningCallback callback) { loop_.onWarning(std::move(callback)); }

void HttpServer::listen() {
    std::string resolveError;
    const std::optional<platform::SocketAddress> address =
        platform::resolveListenAddress(settings_.host, port_, resolveError);
    if (!address) {
        throw std::runtime_error("Unable to resolve host '" + settings_.host +
                                 "': " + resolveError);
    }
    platform::Socket listener = platform::createTcpSocket(address->family());
    if (!listener.valid()) failWithSocketError("Unable to create socket: ");
    if (!platform::setReuseAddress(listener) || !platform::setNonBlocking(listener)) {
        failWithSocketError("Unable to configure socket: ");
    }
    if (!platform::bindTo(listener, *address)) {
        failWithSocketError("Unable to bind socket on port " + std::to_string(port_) + ": ");
    }
    if (!platform::listenOn(listener)) failWithSocketError("Unable to listen on socket: ");
    listenOn(std::move(listener));
}

void HttpServer::listenOn(platform::Socket listener) {
    listeningPort_ = platform::boundPort(listener);
    listener_ = std::move(listener);
}

platform::Socket HttpServer::shareListener() const { return platform::duplicate(listener_); }

void HttpServer::run() {
    if (!listener_.valid()) listen();
    for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
    try {
        loop_.run(listener_, stopRequested_, handingOver_);
    } catch (...) {
        stopWorkers();
        throw;
    }
    stopWorkers();
}

void HttpServer::stop() {
    stopRequested_ = true;
    loop_.wake();
}

void HttpServer::handOver() {
    handingOver_ = true;
    stop();
}

void HttpServer::stopWorkers() {
    // A worker leaves its loop only when pop() returns nothing, so the queue closes before the
    // joins. held_ is cleared after them, because a running worker could still add to it.
    queue_.close();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    {
        // Held requests end with their connections; their clients ask again.
        const std::lock_guard lock(heldMutex_);
        held_.clear();
    }
    listener_.close();
    listeningPort_ = 0;
}

void HttpServer::workerLoop() {
    while (std::optional<Job> job = queue_.pop()) {
        respond(std::move(*job));
        queue_.finished();
    }
}

// Runs the application and writes the response without blocking; what the
// client does not take at once, and the wait for a next request, go back
// to the event loop.
void HttpServer::respond(Job job) {
    identifyClient(job.request, settings_.trustedProxies);
    if (application_.holds(job.request) && hold(job)) return;
    const InFlight counted(metrics_.get());
    const Routed routed =
        asksMetrics(job.request)
            ? Routed{metricsResponse(metrics_->render({queue_.pending(), openConnections_})), true}
            : answerFramedRequest(application_, job.request);
    respondWith(std::move(job), routed.response, routed.reported);
}

bool HttpServer::asksMetrics(const HttpRequest& request) const {
    return metrics_ && (request.method == "GET" || request.method == "HEAD") &&
           request.path == settings_.metricsPath;
}

void HttpServer::recordMetrics(const Job& job, const HttpResponse& response) {
    const std::string_view route =
        response.route ? std::string_view(response.route->path) : ServerMetrics::kUnmatchedRoute;
    metrics_->record(route, response.status_code, Clock::now() - job.since);
    if (response.sessionStoreFailed) metrics_->sessionStoreFailed();
}

bool HttpServer::hold(Job& job) {
    const std::lock_guard lock(heldMutex_);
    if (held_.size() >= kMaxHeld || stopRequested_) return false;
    held_.push_back({std::move(job), Clock::now()});
    return true;
}

std::size_t HttpServer::heldRequests() {
    const std::lock_guard lock(heldMutex_);
    return held_.size();
}

std::size_t HttpServer::releaseHeld(const ReleaseDecision& decide) {
    std::vector<std::pair<Job, HttpResponse>> released;
    {
        const std::lock_guard lock(heldMutex_);
        const Clock::time_point now = Clock::now();
        std::erase_if(held_, [&](Held& held) {
            std::optional<HttpResponse> response = decide(held.job.request, now - held.since);
            if (!response) return false;
            released.emplace_back(std::move(held.job), std::move(*response));
            return true;
        });
    }
    for (auto& [job, response] : released) respondWith(std::move(job), response, true);
    return released.size();
}

void HttpServer::respondWith(Job job, const HttpResponse& response, bool reported) {
    if (reported && metrics_) recordMetrics(job, response);
    Connection& connection = *job.connection;
    const bool keepAlive = reported && keepsAlive(connection);
    setOutput(connection, response,
              {keepAlive, job.request.method == "HEAD", job.request.requestId});
    ++connection.served;
    const WriteStatus written = flushOutput(connection);
    if (written == WriteStatus::Failed) return; // the client is gone
    if (reported && onCompleted_) {
        try {
            onCompleted_(job.request, response);
        } catch (const std::exception&) {
            // The response is out; a failing report must not take the worker.
        }
    }
    if (keepAlive) {
        connection.afterWrite = AfterWrite::KeepAlive;
    } else {
        // Unread bytes would turn the close into a reset that can destroy
        // the response on its way.
        connection.afterWrite =
            connection.reader.hasBufferedBytes() ? AfterWrite::Linger : AfterWrite::Close;
    }
    if (written == WriteStatus::Done && connection.afterWrite == AfterWrite::Close) return;
    loop_.handBack(std::move(job.connection));
}

bool HttpServer::keepsAlive(const Connection& connection) const {
    return settings_.keepAliveTimeout.count() > 0 && connection.reader.keepAliveWanted() &&
           connection.served + 1 < settings_.maxRequestsPerConnection && !stopRequested_;
}

} // namespace halvix::server
