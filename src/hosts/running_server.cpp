#include "hosts/running_server.hpp"

namespace halvix::server {

RunningServer::RunningServer(std::unique_ptr<HttpServer> server, FailureCallback onFailure)
    : server_(std::move(server)) {
    thread_ = std::thread([this, onFailure = std::move(onFailure)] {
        try {
            server_->run();
        } catch (const std::exception& error) {
            if (!server_->stopping() && onFailure) onFailure(error.what());
        }
        {
            const std::lock_guard lock(mutex_);
            running_ = false;
        }
        ended_.notify_all();
    });
}

RunningServer::~RunningServer() {
    server_->stop();
    thread_.join();
}

bool RunningServer::stopWithin(std::chrono::milliseconds limit, bool handOver) {
    if (handOver) {
        server_->handOver();
    } else {
        server_->stop();
    }
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return !running_; });
}

} // namespace halvix::server
