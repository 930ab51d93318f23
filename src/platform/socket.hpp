#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace halvix::platform {

// An owned socket descriptor, closed on destruction. The only code that
// touches the BSD socket calls; the server composes its messages from
// socketErrorText().
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    int release();
    void close();

private:
    int fd_ = -1;
};

enum class WaitResult : std::uint8_t { Ready, TimedOut, Failed };

// An IPv4 stream socket, or an invalid one.
[[nodiscard]] Socket createTcpSocket();
[[nodiscard]] bool setReuseAddress(const Socket& socket);
// Binds to every local IPv4 address.
[[nodiscard]] bool bindAnyAddress(const Socket& socket, std::uint16_t port);
[[nodiscard]] bool listenOn(const Socket& socket, int backlog);
// The port the socket is bound to, or 0.
[[nodiscard]] std::uint16_t boundPort(const Socket& socket);
[[nodiscard]] WaitResult waitReadable(const Socket& socket, int timeoutMilliseconds);
// An accepted connection, or an invalid socket.
[[nodiscard]] Socket acceptConnection(const Socket& listener);
bool setReceiveTimeout(const Socket& socket, int milliseconds);
// As recv(): bytes read, 0 when the peer closed, below 0 on an error or
// the receive time-out. Interrupted calls are retried.
[[nodiscard]] ssize_t receiveSome(const Socket& socket, char* buffer, std::size_t size);
// As send(), never raising SIGPIPE when the peer has gone.
[[nodiscard]] ssize_t sendSome(const Socket& socket, const char* data, std::size_t size);
// Stops sending, then reads and drops what the peer still sends for a
// moment, so a reply sent before the request was read is not lost to a
// connection reset.
void lingeringClose(Socket& socket);

// "WSA error <number> (<description>)" for the last failed socket call:
// the server's messages keep that form on every platform.
[[nodiscard]] std::string socketErrorText();

// A client connection to 127.0.0.1 on `port`, for tests and tools.
[[nodiscard]] Socket connectToLoopback(std::uint16_t port);

} // namespace halvix::platform
