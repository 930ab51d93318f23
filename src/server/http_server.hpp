#pragma once

#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvix::platform {
class Socket;
}

namespace halvix::server {

struct StaticFile {
    std::string content_type;
    std::string bytes;
};

// What the server needs from the application it serves. Called from many
// worker threads at once.
class Application {
public:
    virtual ~Application() = default;
    // A file of the public folder for a GET of `path`.
    [[nodiscard]] virtual std::optional<StaticFile>
    findStaticFile(const std::string& path) const = 0;
    // Whether a route of the request's method matches `path`.
    [[nodiscard]] virtual bool hasRoute(const std::string& path,
                                        const HttpRequest& request) const = 0;
    [[nodiscard]] virtual HttpResponse handleRequest(const HttpRequest& request) = 0;
};

// The answer for one parsed request: a static file, 405, 404, or the
// application's response (its exceptions become a 500 page).
[[nodiscard]] HttpResponse routeRequest(Application& application, const HttpRequest& request);

// A listening socket on every IPv4 address, an accept loop, a bounded FIFO
// queue of accepted connections and a pool of workers that answer them,
// one request per connection.
class HttpServer {
public:
    using CompletionCallback = std::function<void(const HttpRequest&, const HttpResponse&)>;

    static constexpr int kListenBacklog = 16;
    static constexpr int kAcceptWaitMilliseconds = 250;
    static constexpr int kReceiveTimeoutMilliseconds = 5000;

    // Worker count 0 means 4; queue limit 0 means 16 per worker.
    HttpServer(Application& application, std::uint16_t port, CompletionCallback onCompleted = {},
               std::size_t workerCount = 0, std::size_t queueLimit = 0,
               std::size_t maxBodySize = kDefaultMaxBodySize);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves until stop(); throws a std::runtime_error when the socket
    // cannot be set up or the loop fails. Run once per server.
    void run();
    // Safe from any thread: run() returns after one accept wait and the
    // queued connections.
    void stop();

    // The port being listened on, once listening (useful with port 0).
    [[nodiscard]] std::uint16_t listeningPort() const { return listeningPort_; }
    [[nodiscard]] std::size_t workerCount() const { return workerCount_; }
    [[nodiscard]] std::size_t queueLimit() const { return queueLimit_; }

private:
    using Task = std::function<void()>;

    platform::Socket openListener();
    void acceptLoop(const platform::Socket& listener);
    void acceptOne(const platform::Socket& listener);
    void answerOverflow(platform::Socket client);
    void workerLoop();
    void stopWorkers();
    void handleConnection(platform::Socket& client);

    Application& application_;
    std::uint16_t port_;
    std::size_t workerCount_;
    std::size_t queueLimit_;
    std::size_t maxBodySize_;
    CompletionCallback onCompleted_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<std::uint16_t> listeningPort_{0};
    std::mutex queueMutex_;
    std::condition_variable queueSignal_;
    std::deque<Task> queue_;
    std::vector<std::thread> workers_;
};

} // namespace halvix::server
