#pragma once

#include "server/http_server.hpp"

#include <thread>

namespace halvix::test {

// Runs `server` on a thread of its own once it listens (so a test may
// connect at once), and stops and joins it when the object goes away.
class ServerThread {
public:
    explicit ServerThread(server::HttpServer& server);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Stops the server and waits for run() to return.
    void stop();

private:
    server::HttpServer& server_;
    std::thread thread_;
};

// Settings for a test server: loopback only, the given changes applied.
[[nodiscard]] server::ServerSettings loopbackSettings(server::ServerSettings settings = {});

} // namespace halvix::test
