#pragma once

#include "platform/socket.hpp"
#include "server/http_response.hpp"
#include "server/request_reader.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace halvix::server {

using Clock = std::chrono::steady_clock;

struct Connection;

// Connections waiting for the same kind of deadline, oldest first. Every
// connection in one list waits the same duration, so appending keeps the
// list in deadline order and only its front can be due. Linking and
// unlinking cost nothing else, so ten thousand idle connections cost no
// timer work.
class DeadlineList {
public:
    explicit DeadlineList(Clock::duration duration) : duration_(duration) {}
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    // Moves `connection` to the back of this list, due `duration` after `now`.
    void push(Connection& connection, Clock::time_point now);
    // Takes `connection` out of whatever list holds it.
    static void remove(Connection& connection);
    // The oldest connection whose deadline has passed, or null.
    [[nodiscard]] Connection* firstDue(Clock::time_point now) const;
    [[nodiscard]] Connection* front() const { return head_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    Clock::duration duration_;
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
    std::size_t size_ = 0;
};

// What follows once the pending response bytes are written.
enum class AfterWrite : std::uint8_t {
    KeepAlive, // wait for the next request
    Linger,    // stop sending, drop what the client still sends, then close
    Close,
};

// One client connection. The event loop owns it while it reads a request
// or waits; a worker owns it from taking its request until it has written
// the response (or handed the rest back). It is never shared: it moves.
struct Connection {
    Connection(platform::Socket accepted, RequestReader framer, std::atomic<std::size_t>& openCount)
        : socket(std::move(accepted)), reader(std::move(framer)), openCount_(openCount) {
        ++openCount_;
    }
    ~Connection() { --openCount_; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    platform::Socket socket;
    RequestReader reader;
    std::string output;      // response bytes
    std::size_t written = 0; // of them, already sent
    FileBody file;           // sent after `output`
    std::uint64_t fileSent = 0;
    AfterWrite afterWrite = AfterWrite::Close;
    std::size_t served = 0; // responses written on this connection
    std::optional<platform::IpAddress> peer;

    // What the event loop does with it (event loop only).
    enum class Phase : std::uint8_t { Reading, Writing, Lingering };
    Phase phase = Phase::Reading;
    bool watched = false; // registered with the poller, edge-triggered
    // Bytes may wait in the socket that no event will announce: the loop
    // stopped reading before the socket was empty, or an event came while
    // the connection was busy elsewhere.
    bool unread = false;
    std::size_t dropped = 0; // bytes read and dropped while lingering

    // The deadline list it waits in, if any (event loop only).
    DeadlineList* list = nullptr;
    Connection* previous = nullptr;
    Connection* next = nullptr;
    Clock::time_point deadline;

private:
    std::atomic<std::size_t>& openCount_;
};

enum class WriteStatus : std::uint8_t { Done, Pending, Failed };

// Makes `response` the connection's pending output (the head and body as
// text, then its file body unless `framing` leaves the body out).
void setOutput(Connection& connection, const HttpResponse& response, ResponseFraming framing = {});
// Writes what it can of the pending output without blocking.
[[nodiscard]] WriteStatus flushOutput(Connection& connection);
// Whether output is still waiting to be sent, and how much has gone.
[[nodiscard]] bool hasPendingOutput(const Connection& connection);
[[nodiscard]] std::uint64_t bytesSent(const Connection& connection);
// Drops the sent output and its buffer.
void clearOutput(Connection& connection);

} // namespace halvix::server
