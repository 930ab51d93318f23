#include "support/server_thread.hpp"

#include <gtest/gtest.h>

namespace halvix::test {

ServerThread::ServerThread(server::HttpServer& server) : server_(server) {
    server_.listen();
    thread_ = std::thread([this] {
        try {
            server_.run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
}

ServerThread::~ServerThread() { stop(); }

void ServerThread::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

server::ServerSettings loopbackSettings(server::ServerSettings settings) {
    settings.host = "127.0.0.1";
    return settings;
}

} // namespace halvix::test
