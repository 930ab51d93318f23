#pragma once

#include "platform/socket.hpp"
#include "project/server_settings.hpp"
#include "server/connection_loop.hpp"
#include "server/error_answers.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"
#include "server/request_queue.hpp"
#include "server/server_metrics.hpp"
#include "server/static_files.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvix::server {

// What the server needs from the application it serves. Called from many
// worker threads at once.
class Application {
public:
    virtual ~Application() = default;
    // The open file of the public folder a GET of `path` names.
    [[nodiscard]] virtual std::optional<StaticFile>
    findStaticFile(const std::string& path) const = 0;
    // The response of the route that matches the request's method and
    // path, or nothing when no route does.
    [[nodiscard]] virtual std::optional<HttpResponse> routeRequest(const HttpRequest& request) = 0;
    // Whether the answer to this request waits until the server's owner
    // releases it (HttpServer::releaseHeld), instead of being made now:
    // a long poll that holds a connection, not a worker.
    [[nodiscard]] virtual bool holds(const HttpRequest&) const { return false; }
    // The answer of the server's own endpoints (its health), asked before
    // files and routes; nothing for any other request.
    [[nodiscard]] virtual std::optional<HttpResponse> answerOwnEndpoint(const HttpRequest&) {
        return std::nullopt;
    }
    // The Allow value of the methods whose routes match the path, "" when
    // none does; asked only when no route matched the request.
    [[nodiscard]] virtual std::string allowedMethods(const std::string&) const { return {}; }
    // The project's error views, or null when it has none.
    [[nodiscard]] virtual const ErrorViews* errorViews() const { return nullptr; }
};

// The answer for one parsed request: the application's own endpoint, a
// static file, 405 (a method the server does not answer, or one the
// path's routes do not), 404, or the application's response (its
// exceptions become a 500 page). HEAD is answered as GET, the method
// reading GET meanwhile; the caller leaves the body out.
[[nodiscard]] HttpResponse routeRequest(Application& application, HttpRequest& request);

// The routed response, and whether the completion callback hears of it:
// the pages the server makes for a request it cannot parse are not
// reported.
struct Routed {
    HttpResponse response;
    bool reported = false;
};

// What the server answers a request it has framed: its query parsed, then
// routeRequest; a query or body it cannot parse, or a refusal, becomes
// that status's error answer. In-process clients answer with it too.
[[nodiscard]] Routed answerFramedRequest(Application& application, HttpRequest& request);

// HTTP/1.1 on one listening socket: an event loop (the thread that calls
// run) reads whole requests, a bounded queue holds them, and a pool of
// workers runs the application and writes the responses.
class HttpServer {
public:
    using CompletionCallback = std::function<void(const HttpRequest&, const HttpResponse&)>;
    // Told of each queue-full page sent, to a connection past the limit or
    // a request that waited too long for a worker: no application answered.
    using OverflowCallback = ConnectionLoop::OverflowCallback;
    using WarningCallback = std::function<void(const std::string&)>;

    // Worker count 0 means 4; queue limit 0 means 16 per worker.
    HttpServer(Application& application, std::uint16_t port, CompletionCallback onCompleted = {},
               std::size_t workerCount = 0, std::size_t queueLimit = 0,
               ServerSettings settings = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Set before run(), as the next.
    void onOverflow(OverflowCallback callback);
    // Lines for the log about trouble the server survives. Set before run().
    void onWarning(WarningCallback callback);
    // Binds and listens; throws a std::runtime_error naming what failed.
    // run() calls it when it was not called before.
    void listen();
    // Serves on `listener`, a listening socket another server may share:
    // a reload's new server takes the port over without closing it.
    void listenOn(platform::Socket listener);
    // The listening socket, for a server that takes the port over; an
    // invalid one when it cannot be shared.
    [[nodiscard]] platform::Socket shareListener() const;
    // Serves until stop(); throws a std::runtime_error when the socket
    // cannot be set up or the loop fails. Run once per server.
    void run();
    // Safe from any thread, also before run(): run() answers what it has
    // read and returns.
    void stop();
    // As stop(), for a server whose port another server sharing its
    // listener has taken over: it stops taking connections at once and
    // leaves the listener, and what waits there, to that one.
    void handOver();
    [[nodiscard]] bool stopping() const { return stopRequested_; }

    // The port being listened on, once listening (useful with port 0).
    [[nodiscard]] std::uint16_t listeningPort() const { return listeningPort_; }
    [[nodiscard]] std::size_t workerCount() const { return workerCount_; }
    [[nodiscard]] std::size_t queueLimit() const { return queueLimit_; }
    [[nodiscard]] const ServerSettings& settings() const { return settings_; }
    [[nodiscard]] std::size_t openConnections() const { return openConnections_; }
    // Complete requests waiting for a worker.
    [[nodiscard]] std::size_t pendingRequests() const { return queue_.pending(); }

    // A held request's answer, once there is one (`held` is how long it has
    // waited); nothing keeps it waiting.
    using ReleaseDecision =
        std::function<std::optional<HttpResponse>(const HttpRequest&, Clock::duration held)>;
    // Answers every held request `decide` has a response for, and says how
    // many. Called by the server's owner, never while it stops the server.
    std::size_t releaseHeld(const ReleaseDecision& decide);
    [[nodiscard]] std::size_t heldRequests();
    // Requests held at once at most; one more is answered 503 at once.
    static constexpr std::size_t kMaxHeld = 64;

private:
    struct Held {
        Job job;
        Clock::time_point since;
    };

    void workerLoop();
    // Writes the response to a job's request (reporting it to the
    // completion callback when `reported`), then hands the connection back
    // or closes it.
    void respondWith(Job job, const HttpResponse& response, bool reported);
    // Keeps the job until releaseHeld answers it; false when too many are.
    bool hold(Job& job);
    void respond(Job job);
    [[nodiscard]] bool keepsAlive(const Connection& connection) const;
    void stopWorkers();
    // Whether the request asks for the metrics, when they are on.
    [[nodiscard]] bool asksMetrics(const HttpRequest& request) const;
    void recordMetrics(const Job& job, const HttpResponse& response);

    Application& application_;
    std::uint16_t port_;
    std::size_t workerCount_;
    std::size_t queueLimit_;
    ServerSettings settings_;
    CompletionCallback onCompleted_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> handingOver_{false};
    std::atomic<std::uint16_t> listeningPort_{0};
    platform::Socket listener_;
    // Declared before the queue and the loop, whose connections count in it.
    std::atomic<std::size_t> openConnections_{0};
    RequestQueue queue_;
    ConnectionLoop loop_;
    // Null while "metrics_path" is off, which then costs nothing.
    std::unique_ptr<ServerMetrics> metrics_;
    std::vector<std::thread> workers_;
    std::mutex heldMutex_;
    std::vector<Held> held_;
};

} // namespace halvix::server
