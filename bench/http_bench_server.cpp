// Serves for bench/http_bench.sh with the real HttpServer: a fixed 20-byte
// page, or a project folder through the web application. A keep-alive time
// in seconds other than 0 keeps connections open.
// Usage: halvix_http_bench_server <port> <workers> <queue limit> [keep-alive seconds]
//        [project folder]
#include "runtime/json.hpp"
#include "server/http_server.hpp"
#include "server/web_application.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace {

namespace server = halvix::server;

class FixedPage final : public server::Application {
public:
    std::optional<server::StaticFile> findStaticFile(const std::string&) const override {
        return std::nullopt;
    }
    std::optional<server::HttpResponse> routeRequest(const server::HttpRequest&) override {
        server::HttpResponse response;
        response.body = "<p>Hello, bench</p>\n";
        return response;
    }
};

std::unique_ptr<server::Application> makeApplication(int argc, char** argv) {
    if (argc < 6) return std::make_unique<FixedPage>();
    const std::string root = argv[5];
    auto application = std::make_unique<server::WebApplication>(
        root + "/app", root + "/views", root + "/public", std::cin, std::cout, halvix::DebugDumps{},
        halvix::loadJsonObjectFile(root + "/halvix.config.json"));
    application->load();
    return application;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: halvix_http_bench_server <port> <workers> <queue limit> "
                     "[keep-alive seconds] [project]\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::unique_ptr<server::Application> application = makeApplication(argc, argv);
    server::ServerSettings settings;
    settings.host = "127.0.0.1";
    if (argc >= 5) settings.keepAliveTimeout = std::chrono::seconds(std::atoi(argv[4]));
    server::HttpServer httpServer(*application, port, {}, std::strtoul(argv[2], nullptr, 10),
                                  std::strtoul(argv[3], nullptr, 10), settings);
    // Stopped by SIGTERM or SIGINT, waited for on a thread of its own.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        httpServer.stop();
    });
    httpServer.run();
    waiter.join();
    return 0;
}
