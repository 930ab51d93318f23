#pragma once

#include "support/services.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::test {

// A reply through the balancer.
struct Reply {
    int status = 0;       // 0 when no response came
    std::string upstream; // the instance nginx chose, from X-Upstream
    std::string cookie;
    std::string body;
};

// A visitor of a balancer or a server: one session, its cookie and CSRF
// token. Each request opens a connection of its own.
class Visitor {
public:
    explicit Visitor(std::uint16_t port) : port_(port) {}

    [[nodiscard]] Reply get(std::string_view path) const { return send("GET", path, ""); }
    [[nodiscard]] Reply post(std::string_view path, const std::string& form) const {
        return send("POST", path, form);
    }
    [[nodiscard]] Reply postJson(std::string_view path, const std::string& json) const {
        return send("POST", path, json, "application/json");
    }
    void remember(const Reply& reply);
    void setToken(std::string token) { token_ = std::move(token); }

private:
    [[nodiscard]] Reply
    send(std::string_view method, std::string_view path, const std::string& body,
         std::string_view contentType = "application/x-www-form-urlencoded") const;

    std::uint16_t port_;
    std::string cookie_;
    std::string token_;
};

struct NginxOptions {
    // How many failures bench an instance; 0 benches none (each request
    // still moves on to the next instance after a refusal).
    int maxFails = 3;
    // Idle connections to the instances kept open for the next requests.
    bool upstreamKeepAlive = true;
};

// nginx of the test's own, in `folder`, in front of `instances` on
// loopback ports, with the upstream and proxy settings docs/deploy.md
// gives; every response says which instance answered (X-Upstream). Ready
// when constructed (std::runtime_error with its log when it would not
// start); stopped gracefully when it goes away.
class Nginx {
public:
    Nginx(const std::filesystem::path& folder, const std::vector<std::uint16_t>& instances,
          NginxOptions options = {});
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string errorLog() const;
    // Its exit code.
    int stop() { return process_->stop(); }

private:
    void writeConfig(std::uint16_t port, const std::vector<std::uint16_t>& instances,
                     const NginxOptions& options) const;

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

} // namespace halvix::test
