#pragma once

#include "platform/socket.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvix::test {

// Sends `request` to 127.0.0.1:`port`, closes the sending side, and returns
// everything the server wrote until it closed the connection (or ten
// seconds passed).
std::string exchange(std::uint16_t port, std::string_view request);
// The same over a connection made earlier, so tests can fix the order in
// which the server accepts connections.
std::string exchange(const platform::Socket& socket, std::string_view request);
// A port nothing listens on right now, for servers that need a fixed one.
std::uint16_t freePort();
// The body of a GET of `path`, or "" when nothing answers.
std::string getBody(std::uint16_t port, std::string_view path);
// The body of a whole response text.
std::string bodyOf(const std::string& reply);
// Its status line, without the line break.
std::string statusOf(const std::string& reply);
// The value of its X-Request-Id header, or "".
std::string requestIdOf(const std::string& reply);

// One connection to 127.0.0.1 kept open across requests; every read waits
// at most ten seconds.
class Client {
public:
    explicit Client(std::uint16_t port);

    [[nodiscard]] bool connected() const { return socket_.valid(); }
    void send(std::string_view bytes);
    // The next whole response (its head, then Content-Length bytes of body,
    // none when `headOnly`), or what arrived before the server closed.
    std::string receive(bool headOnly = false);
    // Reads to the end: whether the server closed the connection (rather
    // than the read timing out), and nothing more arrived.
    bool closedByServer();
    [[nodiscard]] const platform::Socket& socket() const { return socket_; }

private:
    // Reads more into the buffer; false at the end or on the time-out.
    bool readMore();

    platform::Socket socket_;
    std::string buffer_;
};

} // namespace halvix::test
