#include "support/http_client.hpp"

#include "platform/socket.hpp"

#include <sys/socket.h>

#include <stdexcept>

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
    const std::string reply =
        exchange(socket, "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

} // namespace halvix::test
