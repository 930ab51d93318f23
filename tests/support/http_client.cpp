#include "support/http_client.hpp"

#include "platform/socket.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

namespace halvix::test {

std::string exchange(std::uint16_t port, std::string_view request) {
    const platform::Socket socket = platform::connectToLoopback(port);
    if (!socket.valid()) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    return exchange(socket, request);
}

std::string exchange(const platform::Socket& socket, std::string_view request) {
    platform::setReceiveTimeout(socket, 10000);
    while (!request.empty()) {
        const ssize_t sent = platform::sendSome(socket, request.data(), request.size());
        if (sent <= 0) break; // the server may answer before reading everything
        request.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Done sending: a server waiting for more of a cut request sees the end
    // at once instead of after its receive time-out.
    ::shutdown(socket.fd(), SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t count; (count = platform::receiveSome(socket, buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    return reply;
}

std::uint16_t freePort() {
    const platform::Socket probe = platform::createTcpSocket();
    if (!probe.valid() || !platform::bindAnyAddress(probe, 0)) return 0;
    return platform::boundPort(probe);
}

std::string getBody(std::uint16_t port, std::string_view path) {
    const platform::Socket socket = platform::connectToLoopback(port);
    if (!socket.valid()) return "";
    return bodyOf(
        test::exchange(socket, "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"));
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string statusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string requestIdOf(const std::string& reply) {
    constexpr std::string_view kField = "\r\nX-Request-Id: ";
    const std::size_t start = reply.find(kField);
    if (start == std::string::npos) return "";
    const std::size_t value = start + kField.size();
    return reply.substr(value, reply.find("\r\n", value) - value);
}

Client::Client(std::uint16_t port) : socket_(platform::connectToLoopback(port)) {
    if (socket_.valid()) platform::setReceiveTimeout(socket_, 10000);
}

void Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = platform::sendSome(socket_, bytes.data(), bytes.size());
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

bool Client::readMore() {
    char chunk[16384];
    const ssize_t count = platform::receiveSome(socket_, chunk, sizeof chunk);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

std::string Client::receive(bool headOnly) {
    std::size_t headEnd = buffer_.find("\r\n\r\n");
    while (headEnd == std::string::npos) {
        if (!readMore()) return std::exchange(buffer_, {});
        headEnd = buffer_.find("\r\n\r\n");
    }
    std::size_t length = 0;
    if (const std::size_t at = buffer_.find("Content-Length: "); at < headEnd && !headOnly) {
        length = std::stoul(buffer_.substr(at + 16));
    }
    const std::size_t total = headEnd + 4 + length;
    while (buffer_.size() < total) {
        if (!readMore()) return std::exchange(buffer_, {});
    }
    std::string response = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return response;
}

bool Client::closedByServer() {
    char chunk[4096];
    for (;;) {
        const ssize_t count = platform::receiveSome(socket_, chunk, sizeof chunk);
        if (count == 0) return buffer_.empty();
        if (count < 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

} // namespace halvix::test
