// Serves a fixed 20-byte page with the real HttpServer, for bench/http_bench.sh.
// Usage: halvix_http_bench_server <port> [workers] [queue limit]
#include "server/http_server.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

class FixedPage final : public halvix::server::Application {
public:
    std::optional<halvix::server::StaticFile> findStaticFile(const std::string&) const override {
        return std::nullopt;
    }
    bool hasRoute(const std::string&, const halvix::server::HttpRequest&) const override {
        return true;
    }
    halvix::server::HttpResponse handleRequest(const halvix::server::HttpRequest&) override {
        halvix::server::HttpResponse response;
        response.body = "<p>Hello, bench</p>"; // 19 bytes + the line feed below
        response.body += '\n';
        return response;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: halvix_http_bench_server <port> [workers] [queue limit]\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::size_t workers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    const std::size_t queue = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    FixedPage application;
    halvix::server::HttpServer server(application, port, {}, workers, queue);
    // Stopped by SIGTERM or SIGINT, waited for on a thread of its own.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    server.run();
    waiter.join();
    return 0;
}
