#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvix::test {

// A server a test starts for itself as a child process (never a system
// service), its output in `logFile`. Run as `nobody` when the test runs as
// root and `unprivileged` is set (PostgreSQL refuses root). Stopped with
// `stopSignal` and waited for when the object goes away; killed if it
// outlives the wait.
class ServiceProcess {
public:
    ServiceProcess(std::vector<std::string> command, const std::filesystem::path& logFile,
                   bool unprivileged = false, int stopSignal = SIGTERM);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    [[nodiscard]] bool running();
    // Signals the process (resuming it if paused) and waits for it; its exit
    // code (-1 when killed).
    int stop();
    // Freezes the process (SIGSTOP), once it has stopped, and lets it go on.
    void pause();
    void resume();
    [[nodiscard]] int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stopSignal_;
    bool exited_ = false;
    int exitCode_ = -1;
};

// The text of a file, "" when it cannot be read; for failure messages.
[[nodiscard]] std::string fileText(const std::filesystem::path& path);

// A redis-server of the test's own on a free loopback port, ready when
// constructed (std::runtime_error with its log when it would not start);
// with a password when `password` is not empty.
class RedisServer {
public:
    explicit RedisServer(const std::filesystem::path& folder, const std::string& password = "");
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const;
    // Stops it, as an outage would.
    void stop() { process_->stop(); }
    // Freezes it, as a hung server: connections are accepted, nothing is
    // answered until `resume`.
    void pause() { process_->pause(); }
    void resume() { process_->resume(); }
    // Stops it and starts a new one on the same port, as a restart would:
    // every connection to the old one breaks, and its keys are gone.
    void restart();
    // Takes `span` off the time every key has left to live (those left with
    // none are gone), as if that much time had passed.
    void shortenEveryTtl(std::chrono::milliseconds span) const;

private:
    // Starts redis-server on port_; whether it answers.
    bool launch();

    std::filesystem::path folder_;
    std::string password_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

// A PostgreSQL cluster of the test's own (initdb, then postgres itself as a
// child) on a free loopback port and a Unix socket in its folder, with the
// superuser "halvix" (password "halvix-test") and the database "halvix".
class PostgresServer {
public:
    explicit PostgresServer(const std::filesystem::path& folder);
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const;
    // Over the Unix socket, as a local deployment would connect.
    [[nodiscard]] std::string socketUrl() const;

private:
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

} // namespace halvix::test
