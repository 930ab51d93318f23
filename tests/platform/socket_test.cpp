#include "platform/socket.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace halvix::platform {
namespace {

using namespace std::chrono_literals;

Socket loopbackListener() {
    Socket listener = createTcpSocket();
    EXPECT_TRUE(listener.valid() && setNonBlocking(listener));
    const std::optional<SocketAddress> address = [] {
        std::string error;
        return resolveListenAddress("127.0.0.1", 0, error);
    }();
    EXPECT_TRUE(address && bindTo(listener, *address) && listenOn(listener));
    return listener;
}

// A non-blocking connection attempt to `port`, under way.
Socket startConnecting(std::uint16_t port) {
    Socket socket = createTcpSocket();
    EXPECT_TRUE(socket.valid() && setNonBlocking(socket));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result =
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS);
    return socket;
}

// The attempt's outcome once it has one: 0 when connected, else the error
// (which reading clears).
std::optional<int> connectOutcome(const Socket& socket) {
    pollfd entry{socket.fd(), POLLOUT, 0};
    if (::poll(&entry, 1, 0) <= 0) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Closing the listener then refuses an attempt it dropped (the client's
// SYN comes again), and resets none that completed before.
TEST(DropNewConnections, TakesCompletedHandshakesAndLeavesNewAttemptsToBeRefused) {
    Socket listener = loopbackListener();
    const std::uint16_t port = boundPort(listener);
    const Socket before = startConnecting(port);
    ASSERT_TRUE(test::eventually([&] { return connectOutcome(before) == 0; }));

    ASSERT_TRUE(dropNewConnections(listener));
    const Socket after = startConnecting(port);
    Accepted accepted = acceptConnection(listener);
    ASSERT_TRUE(accepted.socket.valid()) << "the connection made before the filter is still taken";
    // The one attempted after it never reaches the queue.
    EXPECT_EQ(acceptConnection(listener).error, EAGAIN);
    EXPECT_EQ(connectOutcome(after), std::nullopt);

    listener.close();
    std::optional<int> outcome;
    ASSERT_TRUE(
        test::eventually([&] { return (outcome = connectOutcome(after)).has_value(); }, 10s));
    EXPECT_EQ(outcome, ECONNREFUSED);
    // The taken connection still works both ways.
    EXPECT_EQ(sendSome(before, "x", 1), 1);
    char byte = 0;
    ASSERT_TRUE(test::eventually(
        [&] { return receiveNow(accepted.socket, &byte, 1).status == IoStatus::Done; }));
    EXPECT_EQ(byte, 'x');
}

} // namespace
} // namespace halvix::platform
