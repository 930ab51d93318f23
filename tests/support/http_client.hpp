#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvix::platform {
class Socket;
}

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

} // namespace halvix::test
