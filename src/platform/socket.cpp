#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace halvix::platform {
namespace {

// `call` must return a signed number that is negative on failure, with errno set. Results of zero
// or more return before errno is read, since success can leave an old value there.
template <typename Call>
auto retryInterrupted(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// Takes address and port in host byte order and converts them here, so INADDR_LOOPBACK and plain
// port numbers can be passed as they are.
sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(address);
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

// Must run straight after the call it judges, because a negative count is explained only by errno.
IoResult ioResult(ssize_t count) {
    if (count > 0) return {IoStatus::Done, static_cast<std::size_t>(count)};
    if (count == 0) return {IoStatus::Closed};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock};
    return {IoStatus::Failed};
}

} // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, assigning a socket to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// The caller now has to close the descriptor; the -1 left behind makes the destructor do nothing.
int Socket::release() { return std::exchange(fd_, -1); }

void Socket::close() {
    // fd_ is already -1 when the kernel call runs, so a second close() cannot hit a number since
    // reused for another file.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<SocketAddress> resolveListenAddress(const std::string& host, std::uint16_t port,
                                                  std::string& error) {
    SocketAddress address;
    if (host.empty()) {
        const sockaddr_in any = ipv4Address(INADDR_ANY, port);
        std::memcpy(&address.storage, &any, sizeof any);
        address.length = sizeof any;
        return address;
    }
    addrinfo hints{};
    // Both IPv4 and IPv6 results are accepted, so the socket must be created with the returned
    // address's family().
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        error = ::gai_strerror(status);
        return std::nullopt;
    }
    // Takes the first result and copies it, because freeaddrinfo releases the list it lives in.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return address;
}

Socket createTcpSocket(int family) {
    return Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Call it before binding: it lets a restarted server bind a port whose old connections are still
// in TIME_WAIT.
bool setReuseAddress(const Socket& socket) {
    const int enabled = 1;
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) == 0;
}

bool setNonBlocking(const Socket& socket) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    return flags >= 0 && ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool bindTo(const Socket& socket, const SocketAddress& address) {
    return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) == 0;
}

bool bindAnyAddress(const Socket& socket, std::uint16_t port) {
    const sockaddr_in address = ipv4Address(INADDR_ANY, port);
    return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenOn(const Socket& socket) { return ::listen(socket.fd(), SOMAXCONN) == 0; }

Socket duplicate(const Socket& socket) {
    return Socket(socket.valid() ? ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0) : -1);
}

// Tells which port the kernel chose after binding to port 0. The storage holds either family, and
// ss_family decides which layout is read.
std::uint16_t boundPort(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

namespace {

std::optional<IpAddress> addressOf(const sockaddr_storage& address) {
    IpAddress ip;
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(ip.bytes.data(), &in6.sin6_addr, ip.bytes.size());
        return ip;
    }
    if (address.ss_family != AF_INET) return std::nullopt;
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &in4.sin_addr, 4);
    return ip;
}

} // namespace

Accepted acceptConnection(const Socket& listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Socket client(retryInterrupted([&] {
        return ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    const int error = client.valid() ? 0 : errno;
    if (error != 0) return {std::move(client), error == EWOULDBLOCK ? EAGAIN : error, {}};
    return {std::move(client), 0, addressOf(address)};
}

// A classic BPF socket filter sees a TCP segment from its header on: byte
// 13 holds the flags. It drops a segment with SYN and without ACK (a new
// attempt) and keeps every other, the handshake's last ACK included.
bool dropNewConnections(const Socket& listener) {
    constexpr std::uint32_t kFlagsOffset = 13;
    constexpr std::uint32_t kSyn = 0x02;
    constexpr std::uint32_t kAck = 0x10;
    std::array<sock_filter, 5> program{{
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFlagsOffset),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSyn | kAck),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSyn, 0, 1), BPF_STMT(BPF_RET | BPF_K, 0), // drop
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),                                         // keep whole
    }};
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::setsockopt(listener.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED;
}

IoResult receiveNow(const Socket& socket, char* buffer, std::size_t size) {
    return ioResult(retryInterrupted([&] { return ::recv(socket.fd(), buffer, size, 0); }));
}

IoResult sendNow(const Socket& socket, const char* data, std::size_t size) {
    return ioResult(sendSome(socket, data, size));
}

IoResult sendFileNow(const Socket& socket, int fileDescriptor, std::uint64_t offset,
                     std::size_t count) {
    // sendfile advances this local copy and leaves the file's own position alone; the caller moves
    // its offset on by the bytes reported.
    auto position = static_cast<off_t>(offset);
    const ssize_t sent =
        retryInterrupted([&] { return ::sendfile(socket.fd(), fileDescriptor, &position, count); });
    // A file that shrank since it was opened ends the response early.
    if (sent == 0 && count > 0) return {IoStatus::Failed};
    return ioResult(sent);
}

void shutdownWrite(const Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

bool setReceiveTimeout(const Socket& socket, int milliseconds) {
    // 1500 milliseconds become 1 second and 500000 microseconds; 0 turns the time-out off.
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

ssize_t receiveSome(const Socket& socket, char* buffer, std::size_t size) {
    return retryInterrupted([&] { return ::recv(socket.fd(), buffer, size, 0); });
}

// May send fewer than `size` bytes, so the caller has to send the rest. MSG_NOSIGNAL makes a
// vanished peer an EPIPE error instead of a signal that would end the process.
ssize_t sendSome(const Socket& socket, const char* data, std::size_t size) {
    return retryInterrupted([&] { return ::send(socket.fd(), data, size, MSG_NOSIGNAL); });
}

std::string socketErrorText() { return socketErrorText(errno); }

std::string socketErrorText(int error) {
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
