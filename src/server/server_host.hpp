#pragma once

#include "cli/logger.hpp"
#include "server/http_server.hpp"
#include "server/web_application.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvix::server {

// The block of Info and Route lines written each time an application is
// installed; `routePrefix` is "Registered " or "Serving ".
void logApplicationSummary(Logger& logger, const WebApplication& application,
                           std::string_view routePrefix);

// What the development and production servers share: the served
// application, its HTTP server and the thread that runs it (changed only
// together, under serverMutex_), failure reporting from that thread, and
// the request log with its statistics.
class ServerHost {
public:
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Called by the HTTP server's workers for every answered request.
    void onRequestCompleted(const HttpRequest& request, const HttpResponse& response);

protected:
    // `in` and `out` are handed to every application the server loads.
    ServerHost(Logger& logger, std::atomic<bool>& externalStop, std::istream& in,
               std::ostream& out);
    // Stops whatever still runs.
    ~ServerHost();

    // The configuration file with "env" forced to `environment`; unless the
    // port was given on the command line, `port` is read from it.
    [[nodiscard]] static Value loadServerConfiguration(const std::filesystem::path& configFile,
                                                       std::string_view environment,
                                                       bool portSpecified, std::uint16_t& port);
    // A loaded application over the three folders.
    [[nodiscard]] std::unique_ptr<WebApplication>
    loadApplicationFrom(const std::filesystem::path& app, const std::filesystem::path& views,
                        const std::filesystem::path& publicFolder, bool debugAst, Value config);

    // Must be called with serverMutex_ held.
    void launchServerLocked();
    void stopServerLocked();

    void reportServerFailure(const std::string& message);
    // The failure the server thread reported since the last call, if any.
    [[nodiscard]] std::optional<std::string> takeServerFailure();
    // Gives a just-launched server a moment to fail (a port in use) and
    // returns its failure, if any.
    [[nodiscard]] std::optional<std::string> waitForStartFailure();
    // The main loop's check: logs a server failure and asks to stop.
    void stopOnServerFailure();
    [[nodiscard]] bool stopping() const { return stopRequested_ || externalStop_; }
    // "Shutting down...", the statistics, the server stopped, "Server stopped".
    void shutDown();
    // http://localhost:<port>
    [[nodiscard]] std::string serverAddress() const;

    Logger& logger_;
    std::atomic<bool>& externalStop_;
    std::istream& in_;
    std::ostream& out_;
    std::uint16_t port_ = 0;
    std::unique_ptr<WebApplication> application_;
    std::mutex serverMutex_;
    std::atomic<bool> stopRequested_{false};

private:
    void writeStatistics();

    std::unique_ptr<HttpServer> server_;
    std::thread serverThread_;
    std::mutex errorMutex_;
    std::string serverError_;
    std::atomic<bool> serverFailed_{false};
    std::mutex statsMutex_;
    std::uint64_t requestCount_ = 0;
    std::uint64_t totalMicros_ = 0;
    std::uint64_t maxMicros_ = 0;
};

} // namespace halvix::server
