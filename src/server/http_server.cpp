#include "server/http_server.hpp"

#include "lang/errors.hpp"
#include "platform/socket.hpp"

#include <memory>
#include <stdexcept>

namespace halvix::server {
namespace {

[[noreturn]] void failWithSocketError(const std::string& message) {
    throw std::runtime_error(message + platform::socketErrorText());
}

bool isServedMethod(const std::string& method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" ||
           method == "DELETE";
}

// Sends a page the connection task makes itself; a failure to send it is
// of no further use to anyone.
void trySend(const platform::Socket& client, const HttpResponse& response) {
    try {
        sendAll(client, serializeResponse(response));
    } catch (const std::exception&) {}
}

} // namespace

HttpResponse routeRequest(Application& application, const HttpRequest& request) {
    if (request.method == "GET") {
        if (std::optional<StaticFile> file = application.findStaticFile(request.path)) {
            HttpResponse response;
            response.content_type = std::move(file->content_type);
            response.body = std::move(file->bytes);
            return response;
        }
    }
    if (!isServedMethod(request.method)) return methodNotAllowedPage();
    if (!application.hasRoute(request.path, request)) {
        return notFoundPage(request.method, request.path);
    }
    try {
        return application.handleRequest(request);
    } catch (const std::exception& error) {
        HttpResponse response = errorPage(500, error.what());
        response.error = error.what();
        return response;
    }
}

HttpServer::HttpServer(Application& application, std::uint16_t port, CompletionCallback onCompleted,
                       std::size_t workerCount, std::size_t queueLimit, std::size_t maxBodySize)
    : application_(application), port_(port), workerCount_(workerCount == 0 ? 4 : workerCount),
      queueLimit_(queueLimit == 0 ? 16 * workerCount_ : queueLimit), maxBodySize_(maxBodySize),
      onCompleted_(std::move(onCompleted)) {}

platform::Socket HttpServer::openListener() {
    platform::Socket listener = platform::createTcpSocket();
    if (!listener.valid()) failWithSocketError("Unable to create socket: ");
    if (!platform::setReuseAddress(listener)) failWithSocketError("Unable to configure socket: ");
    if (!platform::bindAnyAddress(listener, port_)) {
        failWithSocketError("Unable to bind socket on port " + std::to_string(port_) + ": ");
    }
    if (!platform::listenOn(listener, kListenBacklog)) {
        failWithSocketError("Unable to listen on socket: ");
    }
    return listener;
}

void HttpServer::run() {
    stopFlag_ = false;
    const platform::Socket listener = openListener();
    listeningPort_ = platform::boundPort(listener);
    for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
    try {
        acceptLoop(listener);
    } catch (...) {
        stopWorkers();
        listeningPort_ = 0;
        throw;
    }
    stopWorkers();
    listeningPort_ = 0;
}

void HttpServer::stop() {
    {
        const std::lock_guard lock(queueMutex_);
        stopFlag_ = true;
    }
    queueSignal_.notify_all();
}

void HttpServer::stopWorkers() {
    stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void HttpServer::acceptLoop(const platform::Socket& listener) {
    while (!stopFlag_) {
        const platform::WaitResult ready =
            platform::waitReadable(listener, kAcceptWaitMilliseconds);
        if (stopFlag_) return;
        if (ready == platform::WaitResult::TimedOut) continue;
        if (ready == platform::WaitResult::Failed) failWithSocketError("Socket wait failed: ");
        acceptOne(listener);
    }
}

void HttpServer::acceptOne(const platform::Socket& listener) {
    platform::Socket client = platform::acceptConnection(listener);
    if (!client.valid()) {
        if (stopFlag_) return;
        failWithSocketError("Unable to accept client connection: ");
    }
    platform::setReceiveTimeout(client, kReceiveTimeoutMilliseconds);
    {
        std::unique_lock lock(queueMutex_);
        if (queue_.size() < queueLimit_) {
            // std::function needs a copyable task; the socket travels in a
            // shared holder.
            auto held = std::make_shared<platform::Socket>(std::move(client));
            queue_.emplace_back([this, held] { handleConnection(*held); });
            lock.unlock();
            queueSignal_.notify_one();
            return;
        }
    }
    answerOverflow(std::move(client));
}

void HttpServer::answerOverflow(platform::Socket client) {
    HttpRequest overflow;
    overflow.method = "QUEUE";
    overflow.path = "<overflow>";
    const HttpResponse response = queueFullPage();
    try {
        sendAll(client, serializeResponse(response));
    } catch (const std::exception&) {
        return; // the client is gone; closing its socket is all that is left
    }
    if (onCompleted_) onCompleted_(overflow, response);
}

void HttpServer::workerLoop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queueMutex_);
            queueSignal_.wait(lock, [this] { return stopFlag_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void HttpServer::handleConnection(platform::Socket& client) {
    try {
        const std::string text = readRequestText(client, maxBodySize_);
        if (text.empty()) return;
        const HttpRequest request = parseHttpRequest(text);
        const HttpResponse response = routeRequest(application_, request);
        sendAll(client, serializeResponse(response));
        if (onCompleted_) onCompleted_(request, response);
    } catch (const HalvixError& error) {
        trySend(client, errorPage(500, error.what()));
    } catch (const PayloadTooLarge& error) {
        trySend(client, errorPage(413, error.what()));
        platform::lingeringClose(client); // the unread body must not reset the reply
    } catch (const std::exception& error) {
        trySend(client, errorPage(400, error.what()));
    }
}

} // namespace halvix::server
