#pragma once

#include "base/logger.hpp"
#include "hosts/request_log.hpp"
#include "hosts/running_server.hpp"
#include "project/settings.hpp"
#include "server/http_server.hpp"
#include "server/web_application.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Where a server listens: the command line's host and port, else the
// configuration's "host" and "port", else the command's defaults. A bad
// "host" or "port" fails here, and only when the command line gives none.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

template <typename Options>
[[nodiscard]] ListenAddress chooseListenAddress(const ProjectSettings& settings,
                                                const Options& options) {
    return {options.hostSpecified ? options.host : settings.host.value().value_or(options.host),
            options.portSpecified ? options.port : settings.port.value()};
}

// What the development and production servers share: the served
// application, its HTTP server and the thread that runs it (changed only
// together, under serverMutex_), failure reporting from that thread, and
// the request log.
class ServerHost {
public:
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Called by the HTTP server's workers for every request `application`
    // answered (during a reload, two applications answer at once).
    void onRequestCompleted(const WebApplication& application, const HttpRequest& request,
                            const HttpResponse& response);
    // Called by the HTTP server serving `application` for each queue-full
    // page it sent; not a request, so the statistics leave it out.
    void onQueueOverflow(const WebApplication& application, const HttpResponse& page);
    // The flag the reload signal (SIGHUP) sets; the main loop takes it.
    void reloadOn(std::atomic<bool>& flag) { reloadSignal_ = &flag; }

protected:
    // `in` and `out` are handed to every application the server loads.
    ServerHost(Logger& logger, std::atomic<bool>& externalStop, std::istream& in,
               std::ostream& out);
    // Stops whatever still runs.
    virtual ~ServerHost();

    // An application loaded, and the address its settings ask for.
    struct LoadedApplication {
        std::unique_ptr<WebApplication> application;
        ListenAddress address;
    };

    // Whether the reload signal came since the last call.
    [[nodiscard]] bool takeReloadSignal();
    // A [WARN] line at start when the process has the superuser's rights.
    void warnWhenRunningAsRoot();

    // The configuration file with "env" forced to `environment`.
    [[nodiscard]] static Value loadServerConfiguration(const std::filesystem::path& configFile,
                                                       std::string_view environment);
    // Before the first line: the log format the configuration asks for, so
    // that the start-up lines are in it too. A configuration that cannot
    // be read leaves the text format, and its error is told at its load.
    void useConfiguredLogFormat(const std::filesystem::path& configFile,
                                std::string_view environment);
    // A loaded application over the three folders, with the settings read
    // from `config`; every application the host loads shares its session
    // store, so visitors stay logged in across reloads.
    [[nodiscard]] std::unique_ptr<WebApplication>
    loadApplicationFrom(const std::filesystem::path& app, const std::filesystem::path& views,
                        const std::filesystem::path& publicFolder, DebugDumps dumps,
                        const Value& config, ProjectSettings settings);

    // Must be called with serverMutex_ held. Launching listens on
    // address_ (or on `listener`, a shared one) before it returns, and
    // throws when that fails (a port in use), with nothing left running.
    // The server serves servedApplication().
    void launchServerLocked(platform::Socket listener = {});
    void stopServerLocked();
    // A reload: a server for `application` takes the port over from the
    // running one, with no moment refused, while that one finishes what it
    // was sent, as at shutdown (ending the process when requests outlive
    // the shutdown timeout). Throws, with the running server untouched,
    // when the new one cannot start. Must be called with serverMutex_ held.
    void handOverServerLocked(std::unique_ptr<WebApplication> application);

    // What the HTTP server serves: the application, unless a host wraps it.
    [[nodiscard]] virtual Application& servedApplication() { return *application_; }
    // Answers the server's held requests that `decide` has an answer for.
    void releaseHeld(const HttpServer::ReleaseDecision& decide);

    void reportServerFailure(const std::string& message);
    // The failure the server thread reported since the last call, if any.
    [[nodiscard]] std::optional<std::string> takeServerFailure();
    // The main loop's check: logs a server failure and asks to stop.
    void stopOnServerFailure();
    // The process's status once stopped: 1 after a server failure.
    [[nodiscard]] int exitStatus() const { return failed_ ? 1 : 0; }
    [[nodiscard]] bool stopping() const { return stopRequested_ || externalStop_; }
    // "Shutting down...", the statistics, the server stopped, "Server
    // stopped". Requests still running after the shutdown timeout end the
    // process.
    void shutDown();
    // Stops the server as shutDown does, ending the process when requests
    // outlive the shutdown timeout. Must be called with serverMutex_ held.
    void drainServerLocked();
    // http://<host>:<port>, the host being localhost unless the server
    // listens on one particular other address.
    [[nodiscard]] std::string serverAddress() const;

    Logger& logger_;
    std::atomic<bool>& externalStop_;
    std::istream& in_;
    std::ostream& out_;
    ListenAddress address_;
    std::unique_ptr<WebApplication> application_;
    std::mutex serverMutex_;
    std::atomic<bool> stopRequested_{false};

private:
    // Whether log lines carry timings: "performance_metrics".
    [[nodiscard]] static bool metricsEnabled(const WebApplication& application);
    // Stops `server` (handing its port over when `handOver`) and waits for
    // it within the application's shutdown timeout; ends the process with
    // status 1 when requests are still running then.
    void finishWithinShutdownTimeout(RunningServer& server, const WebApplication& application,
                                     bool handOver);

    std::shared_ptr<SessionStore> sessions_;
    std::atomic<bool>* reloadSignal_ = nullptr;
    std::unique_ptr<RunningServer> running_;
    std::uint16_t listeningPort_ = 0;
    std::mutex errorMutex_;
    std::string serverError_;
    std::atomic<bool> serverFailed_{false};
    bool failed_ = false; // main thread only
    RequestLog requestLog_{logger_};
};

} // namespace halvix::server
