#pragma once

#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "project/server_settings.hpp"
#include "server/connection.hpp"
#include "server/http_response.hpp"
#include "server/request_queue.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvix::server {

// The one thread that waits on the network: it accepts connections, reads
// and frames their requests, and queues only complete ones for the workers.
// It also writes what a worker could not write at once, waits for the next
// request of a kept connection, enforces every deadline, and answers on its
// own the requests that cannot be served (400, 408, 413, 501, 505, and 503
// when the server is full). An idle or slow client costs a descriptor and
// a buffer here, never a worker.
class ConnectionLoop {
public:
    using OverflowCallback = std::function<void(const HttpResponse&)>;
    using WarningCallback = std::function<void(const std::string&)>;

    ConnectionLoop(const ServerSettings& settings, RequestQueue& queue,
                   std::atomic<std::size_t>& openConnections);
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Called with each queue-full page sent (on this thread).
    void onOverflow(OverflowCallback callback) { onOverflow_ = std::move(callback); }
    // Called with a line for the log when accepting runs short of resources.
    void onWarning(WarningCallback callback) { onWarning_ = std::move(callback); }

    // Serves `listener` until `stop` is set, then stops taking connections
    // (closing the listener once the handshakes under way are taken),
    // closes connections that send no request within a moment, and returns
    // once every request sent is answered or the shutdown timeout has
    // passed. With `handOver` set too, a server sharing the listener has
    // taken the port over: the listener is closed at once, with no pause
    // for handshakes, which that server takes. Throws when waiting or
    // accepting fails for good.
    void run(platform::Socket& listener, const std::atomic<bool>& stop,
             const std::atomic<bool>& handOver);
    // Any thread: a connection whose response a worker has written, or
    // begun to write, with its next step set.
    void handBack(std::unique_ptr<Connection> connection);
    // Any thread: makes the loop look at its stop flag now.
    void wake() { wakeSignal_.notify(); }

private:
    void handle(const platform::ReadyEvent& event);
    // Whether a whole batch was taken (more may be waiting).
    bool acceptConnections();
    void reportAcceptError(int error);
    // A new connection in the descriptor's slot, counted in `count`.
    Connection& place(platform::Socket socket, RequestReader reader,
                      std::atomic<std::size_t>& count);
    void adopt(platform::Socket socket, std::optional<platform::IpAddress> peer);
    void refuse(platform::Socket socket);
    void refuseAtOnce(platform::Socket socket);
    void readRequest(Connection& connection);
    [[nodiscard]] bool frame(Connection& connection, std::string_view received = {});
    void endOfInput(Connection& connection);
    void dispatch(Connection& connection);
    bool answerWithPage(Connection& connection, const HttpResponse& page);
    void answerOverdue(Job job);
    bool answerWithError(Connection& connection, std::int32_t status, std::string_view message);
    // The 503 page; in JSON when the request's head is known and asks for it.
    void answerQueueFull(Connection& connection, const HttpRequest* request = nullptr);
    bool startWriting(Connection& connection);
    void continueWriting(Connection& connection);
    void awaitWritable(Connection& connection);
    void finishWrite(Connection& connection);
    void awaitRequest(Connection& connection);
    void linger(Connection& connection);
    void dropInput(Connection& connection);
    void timeOut(Connection& connection);
    void watch(Connection& connection);
    void close(Connection& connection);
    void takeHandbacks();
    void expireDeadlines();
    void resumeAccepting();
    void beginDrain(bool handOver);
    void closeListener();
    // Closes this server's descriptor of the listener.
    void releaseListener();
    [[nodiscard]] DeadlineList& betweenRequests();
    [[nodiscard]] bool drained();
    [[nodiscard]] int waitMilliseconds() const;
    // Every list a loop-owned connection may wait in.
    [[nodiscard]] std::array<const DeadlineList*, 6> deadlineLists() const;
    // A descriptor's place in the loop: the connection while the loop owns
    // it, and whether input arrived while a worker had it.
    struct Slot {
        std::unique_ptr<Connection> connection;
        bool eventsWhileAway = false;
        // The peer has finished sending: a short read no longer means the
        // socket is empty, since the end of input may have come under the
        // same edge as the last bytes.
        bool peerClosed = false;
    };
    Slot& slot(int fd);

    const ServerSettings& settings_;
    RequestQueue& queue_;
    std::atomic<std::size_t>& open_;
    OverflowCallback onOverflow_;
    WarningCallback onWarning_;
    platform::Poller poller_;
    platform::WakeSignal wakeSignal_;
    platform::Socket* listener_ = nullptr;
    int listenerFd_ = -1;
    // Refused connections still open (lingering); declared before the
    // connections, which count in it.
    std::atomic<std::size_t> refusing_{0};
    // Loop-owned connections by descriptor; a worker's slot is empty.
    std::vector<Slot> connections_;
    std::vector<char> readBuffer_;
    // Each loop-owned connection waits in exactly one of these.
    DeadlineList heads_;   // for its request head
    DeadlineList bodies_;  // for its request body
    DeadlineList idle_;    // kept open, for its next request
    DeadlineList sends_;   // for the client to take more of its response
    DeadlineList lingers_; // closing, dropping what the client still sends
    DeadlineList silent_;  // stopping, for the first byte of a (next) request
    Clock::time_point now_;
    std::optional<Clock::time_point> acceptPausedUntil_;
    bool acceptTroubleReported_ = false;
    std::optional<Clock::time_point> drainDeadline_;
    // While stopping, when the listener closes, and the latest it may.
    std::optional<Clock::time_point> listenerClosesAt_;
    Clock::time_point listenerClosesBy_;
    std::mutex inboxMutex_;
    std::vector<std::unique_ptr<Connection>> inbox_; // handed back by workers
};

} // namespace halvix::server
