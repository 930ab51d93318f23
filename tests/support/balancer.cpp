#include "support/balancer.hpp"

#include "platform/socket.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <stdexcept>

namespace halvix::test {
namespace {

namespace fs = std::filesystem;

std::string headerValue(const std::string& reply, std::string_view name) {
    const std::size_t at = reply.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 4 + name.size();
    return reply.substr(start, reply.find("\r\n", start) - start);
}

Reply parse(const std::string& text) {
    Reply reply;
    if (text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(text.substr(9, 3));
    reply.upstream = headerValue(text, "X-Upstream");
    const std::string cookie = headerValue(text, "Set-Cookie");
    reply.cookie = cookie.substr(0, cookie.find(';'));
    reply.body = bodyOf(text);
    return reply;
}

bool accepts(std::uint16_t port) { return platform::connectToLoopback(port).valid(); }

} // namespace

void Visitor::remember(const Reply& reply) {
    if (!reply.cookie.empty()) cookie_ = reply.cookie;
}

Reply Visitor::send(std::string_view method, std::string_view path, const std::string& body,
                    std::string_view contentType) const {
    std::string request =
        std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: cluster.test\r\n";
    if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
    if (method == "POST") {
        request += "X-CSRF-Token: " + token_ + "\r\nContent-Type: " + std::string(contentType) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // nginx drops a request whose client half-closes, so the connection
    // stays open until the reply has come.
    Client client(port_);
    if (!client.connected()) return {0, "", "", "no connection"};
    client.send(request + "\r\n" + body);
    return parse(client.receive());
}

Nginx::Nginx(const fs::path& folder, const std::vector<std::uint16_t>& instances,
             NginxOptions options)
    : folder_(folder) {
    fs::create_directories(folder);
    // A port another test takes between choosing and binding is retried.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        const std::uint16_t port = freePort();
        writeConfig(port, instances, options);
        process_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", folder.string(), "-c",
                                     (folder / "nginx.conf").string(), "-e",
                                     (folder / "error.log").string()},
            folder / "nginx.out", false, SIGQUIT); // SIGQUIT: nginx's graceful stop
        if (eventually([&] { return !process_->running() || accepts(port); }) &&
            process_->running()) {
            port_ = port;
        }
    }
    if (port_ == 0) throw std::runtime_error("nginx did not start: " + errorLog());
}

std::string Nginx::errorLog() const { return fileText(folder_ / "error.log"); }

void Nginx::writeConfig(std::uint16_t port, const std::vector<std::uint16_t>& instances,
                        const NginxOptions& options) const {
    std::string upstream;
    for (const std::uint16_t instance : instances) {
        upstream += "    server 127.0.0.1:" + std::to_string(instance) +
                    " max_fails=" + std::to_string(options.maxFails) + " fail_timeout=2s;\n";
    }
    if (options.upstreamKeepAlive) upstream += "    keepalive 32;\n    keepalive_timeout 60s;\n";
    writeFile(folder_ / "nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + (folder_ / "nginx.pid").string() +
                  ";\nerror_log " + (folder_ / "error.log").string() +
                  " warn;\nevents { worker_connections 1024; }\nhttp {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " +
                  (folder_ / "body").string() +
                  ";\n"
                  "  proxy_temp_path " +
                  (folder_ / "proxy").string() +
                  ";\n"
                  "  upstream halvix {\n" +
                  upstream +
                  "  }\n"
                  "  server {\n    listen 127.0.0.1:" +
                  std::to_string(port) +
                  ";\n"
                  "    location / {\n"
                  "      proxy_pass http://halvix;\n"
                  "      proxy_http_version 1.1;\n"
                  "      proxy_set_header Connection \"\";\n"
                  "      proxy_set_header Host $host;\n"
                  "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                  "      proxy_next_upstream error timeout;\n"
                  "      proxy_connect_timeout 2s;\n"
                  "      add_header X-Upstream $upstream_addr always;\n"
                  "    }\n  }\n}\n");
}

} // namespace halvix::test
