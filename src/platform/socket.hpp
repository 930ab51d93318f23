#pragma once

#include "platform/ip_address.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// An address to listen on, IPv4 or IPv6.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] int family() const { return storage.ss_family; }
};

// `host` as a numeric address or a name ("" is every IPv4 address) with
// `port`; nothing and `error` set when it cannot be resolved.
[[nodiscard]] std::optional<SocketAddress>
resolveListenAddress(const std::string& host, std::uint16_t port, std::string& error);

// A stream socket of the family (IPv4 by default), or an invalid one.
[[nodiscard]] Socket createTcpSocket(int family = AF_INET);
[[nodiscard]] bool setReuseAddress(const Socket& socket);
[[nodiscard]] bool setNonBlocking(const Socket& socket);
[[nodiscard]] bool bindTo(const Socket& socket, const SocketAddress& address);
// Binds to every local IPv4 address.
[[nodiscard]] bool bindAnyAddress(const Socket& socket, std::uint16_t port);
// Listens with the longest backlog the kernel allows (net.core.somaxconn).
[[nodiscard]] bool listenOn(const Socket& socket);
// A second descriptor of the same socket (closed on exec), or an invalid
// one: closing either leaves the socket open for the other.
[[nodiscard]] Socket duplicate(const Socket& socket);
// The port the socket is bound to, or 0.
[[nodiscard]] std::uint16_t boundPort(const Socket& socket);

// An accepted non-blocking connection, or an invalid socket and the error
// number (EAGAIN when none is waiting).
struct Accepted {
    Socket socket;
    int error = 0;
    std::optional<IpAddress> peer; // who connected, when the system says
};
[[nodiscard]] Accepted acceptConnection(const Socket& listener);
// From now on the kernel drops new connection attempts (their SYNs) on
// `listener` instead of completing them, while handshakes already under
// way still complete and wait to be accepted. A listener closed with
// connections completed but not accepted resets them, and their clients
// may have sent a request; once new attempts are dropped, what is left
// can be accepted first. A dropped client sends its SYN again after about
// a second and, the listener closed by then, is refused. False when the
// kernel does not take the filter.
[[nodiscard]] bool dropNewConnections(const Socket& listener);
// Errors of accept() that say the machine is short of something (files,
// buffers, memory) or that one client gave up: the listener is still fine.
[[nodiscard]] bool isTransientAcceptError(int error);

enum class IoStatus : std::uint8_t { Done, WouldBlock, Closed, Failed };
struct IoResult {
    IoStatus status;
    std::size_t bytes = 0;
};
// One recv() or send() on a non-blocking socket. Interrupted calls are
// retried; send never raises SIGPIPE when the peer has gone.
[[nodiscard]] IoResult receiveNow(const Socket& socket, char* buffer, std::size_t size);
[[nodiscard]] IoResult sendNow(const Socket& socket, const char* data, std::size_t size);
// Up to `count` bytes of the open file `fileDescriptor` from `offset`,
// copied by the kernel straight to the non-blocking socket (sendfile).
[[nodiscard]] IoResult sendFileNow(const Socket& socket, int fileDescriptor, std::uint64_t offset,
                                   std::size_t count);
// No more bytes will be sent: the peer reads the end of the stream.
void shutdownWrite(const Socket& socket);

// Blocking calls, for clients (tests and tools).
bool setReceiveTimeout(const Socket& socket, int milliseconds);
// As recv(): bytes read, 0 when the peer closed, below 0 on an error or
// the receive time-out.
[[nodiscard]] ssize_t receiveSome(const Socket& socket, char* buffer, std::size_t size);
[[nodiscard]] ssize_t sendSome(const Socket& socket, const char* data, std::size_t size);

// "WSA error <number> (<description>)" for the last failed socket call, or
// for `error`: the server's messages keep that form on every platform.
[[nodiscard]] std::string socketErrorText();
[[nodiscard]] std::string socketErrorText(int error);

// A client connection to 127.0.0.1 on `port`, for tests and tools.
[[nodiscard]] Socket connectToLoopback(std::uint16_t port);

} // namespace halvix::platform
