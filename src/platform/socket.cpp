#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace halvix::platform {
namespace {

constexpr int kLingerMilliseconds = 200;
constexpr std::size_t kLingerBytes = 1 << 20;

template <typename Call>
auto retryInterrupted(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(address);
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

} // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() { return std::exchange(fd_, -1); }

void Socket::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Socket createTcpSocket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool setReuseAddress(const Socket& socket) {
    const int enabled = 1;
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) == 0;
}

bool bindAnyAddress(const Socket& socket, std::uint16_t port) {
    const sockaddr_in address = ipv4Address(INADDR_ANY, port);
    return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenOn(const Socket& socket, int backlog) { return ::listen(socket.fd(), backlog) == 0; }

std::uint16_t boundPort(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

WaitResult waitReadable(const Socket& socket, int timeoutMilliseconds) {
    pollfd entry{socket.fd(), POLLIN, 0};
    const int result = ::poll(&entry, 1, timeoutMilliseconds);
    if (result > 0) return WaitResult::Ready;
    if (result == 0 || errno == EINTR) return WaitResult::TimedOut;
    return WaitResult::Failed;
}

Socket acceptConnection(const Socket& listener) {
    return Socket(
        retryInterrupted([&] { return ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC); }));
}

bool setReceiveTimeout(const Socket& socket, int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

ssize_t receiveSome(const Socket& socket, char* buffer, std::size_t size) {
    return retryInterrupted([&] { return ::recv(socket.fd(), buffer, size, 0); });
}

ssize_t sendSome(const Socket& socket, const char* data, std::size_t size) {
    return retryInterrupted([&] { return ::send(socket.fd(), data, size, MSG_NOSIGNAL); });
}

void lingeringClose(Socket& socket) {
    ::shutdown(socket.fd(), SHUT_WR);
    setReceiveTimeout(socket, kLingerMilliseconds);
    char buffer[4096];
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        const ssize_t count = receiveSome(socket, buffer, sizeof buffer);
        if (count <= 0) break;
        dropped += static_cast<std::size_t>(count);
    }
    socket.close();
}

std::string socketErrorText() {
    const int error = errno;
    char buffer[256];
    // The GNU strerror_r returns the text, in `buffer` or a static string.
    const char* description = ::strerror_r(error, buffer, sizeof buffer);
    return "WSA error " + std::to_string(error) + " (" + description + ")";
}

Socket connectToLoopback(std::uint16_t port) {
    Socket socket = createTcpSocket();
    const sockaddr_in address = ipv4Address(INADDR_LOOPBACK, port);
    if (!socket.valid() ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    return socket;
}

} // namespace halvix::platform
