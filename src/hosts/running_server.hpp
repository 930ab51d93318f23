#pragma once

#include "server/http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvix::server {

// An HTTP server serving on a thread of its own, from construction until
// it is stopped; stopped and waited for when it goes away.
class RunningServer {
public:
    // Called on the server's thread when it fails while nobody stopped it.
    using FailureCallback = std::function<void(const std::string&)>;

    // `server` already listens.
    RunningServer(std::unique_ptr<HttpServer> server, FailureCallback onFailure);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    [[nodiscard]] HttpServer& server() { return *server_; }
    // Stops it (handing its port over to a server that shares it, when
    // `handOver`) and waits at most `limit` for it to finish what it was
    // sent; false when it still runs then.
    [[nodiscard]] bool stopWithin(std::chrono::milliseconds limit, bool handOver = false);

private:
    std::unique_ptr<HttpServer> server_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = true;
    std::thread thread_;
};

} // namespace halvix::server
