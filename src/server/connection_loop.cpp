#include "server/connection_loop.hpp"
#include "server/error_answers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace halvix::server {
namespace {

using platform::Interest;
using platform::IoStatus;
using platform::Trigger;
using Phase = Connection::Phase;
using namespace std::chrono_literals;

constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Accepts per readiness event, so reading keeps pace with a flood of
// connections.
constexpr int kAcceptBatch = 64;
// How long accepting pauses when the machine runs short of descriptors or
// memory, before it tries again.
constexpr auto kAcceptBackoff = 100ms;
// A closing connection reads and drops what the client still sends for
// this long (or this many bytes), so the response is not lost to a reset.
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kLingerBytes = 1 << 20;
// Refused connections lingering at once at most; past this a refused
// connection is closed as soon as its page is sent.
constexpr std::size_t kMaxLingeringRefusals = 256;
// Closing the listener takes at most this many batches of waiting
// connections, so a flood cannot hold it open.
constexpr int kDrainAcceptBatches = 16;
// While stopping, how long a connection that has sent nothing (or nothing
// since its last response) may take to send its first byte: long enough
// for a request already on its way, short enough that a browser's
// preconnected socket or a proxy's idle one does not hold the stop.
constexpr auto kSilentConnectionGrace = 1s;
// While stopping, the listener takes the handshakes under way until none
// has completed for kHandshakeQuiet (a round trip on a local network, many
// times over), or for kHandshakeGrace at most, then closes. Attempts in
// that window are dropped and come again after a second, so it is short.
constexpr auto kHandshakeQuiet = 5ms;
constexpr auto kHandshakeGrace = 50ms;
// While stopping, how often to look whether the workers are done.
constexpr auto kDrainPoll = 20ms;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

ConnectionLoop::ConnectionLoop(const ServerSettings& settings, RequestQueue& queue,
                               std::atomic<std::size_t>& openConnections)
    : settings_(settings), queue_(queue), open_(openConnections), readBuffer_(kReadBufferBytes),
      heads_(settings.headerTimeout), bodies_(settings.bodyTimeout),
      idle_(settings.keepAliveTimeout), sends_(settings.sendTimeout), lingers_(kLingerTimeout),
      silent_(kSilentConnectionGrace) {}

void ConnectionLoop::run(platform::Socket& listener, const std::atomic<bool>& stop,
                         const std::atomic<bool>& handOver) {
    if (!poller_.valid() || !wakeSignal_.valid() ||
        !poller_.add(listener.fd(), Interest::Read, Trigger::Level) ||
        !poller_.add(wakeSignal_.fd(), Interest::Read, Trigger::Edge)) {
        throw std::runtime_error("Unable to wait on sockets: " + platform::socketErrorText());
    }
    listener_ = &listener;
    listenerFd_ = listener.fd();
    std::array<platform::ReadyEvent, 256> ready;
    for (;;) {
        const int count = poller_.wait(ready, waitMilliseconds());
        if (count < 0)
            throw std::runtime_error("Socket wait failed: " + platform::socketErrorText());
        now_ = Clock::now();
        for (int i = 0; i < count; ++i) handle(ready[static_cast<std::size_t>(i)]);
        expireDeadlines();
        resumeAccepting();
        if (stop && !drainDeadline_) beginDrain(handOver);
        if (listenerClosesAt_ && now_ >= *listenerClosesAt_) closeListener();
        if (drainDeadline_ && drained()) break;
    }
    // Whatever is left when the shutdown timeout passed is closed unanswered.
    connections_.clear();
    const std::vector<Job> unanswered = queue_.takeAll();
    const std::lock_guard lock(inboxMutex_);
    inbox_.clear();
}

void ConnectionLoop::handBack(std::unique_ptr<Connection> connection) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(inboxMutex_);
        wasEmpty = inbox_.empty();
        inbox_.push_back(std::move(connection));
    }
    if (wasEmpty) wakeSignal_.notify();
}

void ConnectionLoop::handle(const platform::ReadyEvent& event) {
    if (event.fd == listenerFd_) {
        acceptConnections();
        return;
    }
    if (event.fd == wakeSignal_.fd()) {
        takeHandbacks();
        return;
    }
    Slot& owner = slot(event.fd);
    owner.peerClosed = owner.peerClosed || event.peerClosed;
    if (!owner.connection) {
        // A worker has it; the input is looked at when it comes back.
        owner.eventsWhileAway = owner.eventsWhileAway || event.readable;
        return;
    }
    Connection& connection = *owner.connection;
    switch (connection.phase) {
    case Phase::Reading:
        if (event.readable) readRequest(connection);
        return;
    case Phase::Writing:
        connection.unread = connection.unread || event.readable;
        if (event.writable) continueWriting(connection);
        return;
    case Phase::Lingering:
        if (event.readable) dropInput(connection);
        return;
    }
}

bool ConnectionLoop::acceptConnections() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        platform::Accepted accepted = platform::acceptConnection(*listener_);
        if (!accepted.socket.valid()) {
            reportAcceptError(accepted.error);
            return false;
        }
        acceptTroubleReported_ = false;
        if (listenerClosesAt_)
            listenerClosesAt_ = std::min(now_ + kHandshakeQuiet, listenerClosesBy_);
        if (open_ >= settings_.maxConnections) {
            refuse(std::move(accepted.socket));
        } else {
            adopt(std::move(accepted.socket), accepted.peer);
        }
    }
    return true;
}

// Running out of descriptors or memory passes; the server must not stop
// for it. One line per burst, then a pause so the loop does not spin on a
// listener that stays readable.
void ConnectionLoop::reportAcceptError(int error) {
    if (error == EAGAIN) return;
    if (!platform::isTransientAcceptError(error)) {
        throw std::runtime_error("Unable to accept client connection: " +
                                 platform::socketErrorText(error));
    }
    if (!std::exchange(acceptTroubleReported_, true) && onWarning_) {
        onWarning_("Unable to accept client connection: " + platform::socketErrorText(error) +
                   "; retrying");
    }
    if (poller_.modify(listenerFd_, Interest::None, Trigger::Level)) {
        acceptPausedUntil_ = now_ + kAcceptBackoff;
    }
}

void ConnectionLoop::resumeAccepting() {
    if (!acceptPausedUntil_ || now_ < *acceptPausedUntil_) return;
    acceptPausedUntil_.reset();
    if (listenerFd_ >= 0) (void)poller_.modify(listenerFd_, Interest::Read, Trigger::Level);
}

Connection& ConnectionLoop::place(platform::Socket socket, RequestReader reader,
                                  std::atomic<std::size_t>& count) {
    Slot& owner = slot(socket.fd());
    owner.eventsWhileAway = false;
    owner.peerClosed = false;
    owner.connection = std::make_unique<Connection>(std::move(socket), std::move(reader), count);
    return *owner.connection;
}

void ConnectionLoop::adopt(platform::Socket socket, std::optional<platform::IpAddress> peer) {
    Connection& connection = place(
        std::move(socket), RequestReader(settings_.maxBodySize, settings_.bodyStorage), open_);
    connection.peer = peer;
    (drainDeadline_ ? silent_ : heads_).push(connection, now_);
    // The request often arrives with the connection: read before waiting.
    readRequest(connection);
}

// Past max_connections: the 503 page, then a linger, since closing on the
// unread request the client sent with its connection would reset it and
// could destroy the page. A refused connection counts among the refused,
// never the open ones, and past their cap it is closed at once.
void ConnectionLoop::refuse(platform::Socket socket) {
    if (refusing_ >= kMaxLingeringRefusals) return refuseAtOnce(std::move(socket));
    // No body: nothing is framed.
    answerQueueFull(place(std::move(socket), RequestReader(0), refusing_));
}

void ConnectionLoop::refuseAtOnce(platform::Socket socket) {
    const HttpResponse page = queueFullPage();
    const std::string text = serializeResponse(page);
    const platform::IoResult sent = platform::sendNow(socket, text.data(), text.size());
    if (sent.status == IoStatus::Done && onOverflow_) onOverflow_(page);
}

void ConnectionLoop::readRequest(Connection& connection) {
    for (;;) {
        const platform::IoResult received =
            platform::receiveNow(connection.socket, readBuffer_.data(), readBuffer_.size());
        if (received.status == IoStatus::WouldBlock) {
            connection.unread = false;
            return watch(connection);
        }
        if (received.status == IoStatus::Closed) return endOfInput(connection);
        if (received.status == IoStatus::Failed) return close(connection);
        // The first byte of a kept connection's next request, or of a
        // request while stopping, starts the deadline for its head.
        if (connection.list == &idle_ || connection.list == &silent_) heads_.push(connection, now_);
        // A short read has emptied the socket; after a full one, more may
        // wait, and no new event will say so. Nor will one announce an end
        // of input that came with the bytes just read.
        connection.unread =
            received.bytes == readBuffer_.size() || slot(connection.socket.fd()).peerClosed;
        if (!frame(connection, std::string_view(readBuffer_.data(), received.bytes))) return;
        if (!connection.unread) return watch(connection);
    }
}

// Frames what the connection has received, and `received` after it; false
// once the connection has left the reading state (its request queued, or
// answered with a page).
bool ConnectionLoop::frame(Connection& connection, std::string_view received) {
    RequestReader::Progress progress{};
    try {
        connection.reader.append(received);
        progress = connection.reader.advance();
    } catch (const BodyStorageError& error) {
        if (onWarning_) onWarning_("Unable to store a request body: " + error.reason());
        answerWithError(connection, error.status(), error.what());
        return false;
    } catch (const HttpError& error) {
        answerWithError(connection, error.status(), error.what());
        return false;
    }
    if (progress == RequestReader::Progress::Complete) {
        dispatch(connection);
        return false;
    }
    if (connection.reader.headRead() && connection.list != &bodies_) bodies_.push(connection, now_);
    if (connection.reader.takeContinueRequest()) {
        const platform::IoResult sent =
            platform::sendNow(connection.socket, kContinue.data(), kContinue.size());
        if (sent.status != IoStatus::Done || sent.bytes != kContinue.size()) {
            close(connection);
            return false;
        }
    }
    return true;
}

void ConnectionLoop::endOfInput(Connection& connection) {
    if (!connection.reader.started()) return close(connection);
    try {
        connection.reader.failCutShort();
    } catch (const HttpError& error) {
        answerWithError(connection, error.status(), error.what());
    }
}

void ConnectionLoop::dispatch(Connection& connection) {
    DeadlineList::remove(connection);
    Job job{std::move(slot(connection.socket.fd()).connection), {}, now_};
    job.request = job.connection->reader.take();
    job.request.peer = job.connection->peer;
    job.request.received = now_;
    queue_.push(std::move(job));
}

// A page the loop makes itself ends the connection. False when it could
// not be sent.
bool ConnectionLoop::answerWithPage(Connection& connection, const HttpResponse& page) {
    setOutput(connection, page);
    connection.afterWrite = AfterWrite::Linger;
    return startWriting(connection);
}

// An error of reading: in JSON for a client whose head asks for it.
bool ConnectionLoop::answerWithError(Connection& connection, std::int32_t status,
                                     std::string_view message) {
    return answerWithPage(connection,
                          readingErrorAnswer(status, message, connection.reader.head()));
}

void ConnectionLoop::answerOverdue(Job job) {
    Connection& connection = *job.connection;
    slot(connection.socket.fd()).connection = std::move(job.connection);
    answerQueueFull(connection, &job.request);
}

void ConnectionLoop::answerQueueFull(Connection& connection, const HttpRequest* request) {
    const HttpResponse page = errorAnswer(queueFullPage(), {kQueueFullMessage, request, nullptr});
    if (answerWithPage(connection, page) && onOverflow_) onOverflow_(page);
}

bool ConnectionLoop::startWriting(Connection& connection) {
    switch (flushOutput(connection)) {
    case WriteStatus::Done: finishWrite(connection); return true;
    case WriteStatus::Pending: awaitWritable(connection); return true;
    case WriteStatus::Failed: close(connection); return false;
    }
    return false;
}

void ConnectionLoop::continueWriting(Connection& connection) {
    const std::uint64_t before = bytesSent(connection);
    switch (flushOutput(connection)) {
    case WriteStatus::Done: return finishWrite(connection);
    case WriteStatus::Failed: return close(connection);
    case WriteStatus::Pending:
        // The send deadline counts from the last progress, so a slow but
        // steady client gets a large file whole.
        if (bytesSent(connection) > before) sends_.push(connection, now_);
        return;
    }
}

void ConnectionLoop::awaitWritable(Connection& connection) {
    connection.phase = Phase::Writing;
    sends_.push(connection, now_);
    watch(connection);
}

void ConnectionLoop::finishWrite(Connection& connection) {
    clearOutput(connection);
    switch (connection.afterWrite) {
    case AfterWrite::KeepAlive: return awaitRequest(connection);
    case AfterWrite::Linger: return linger(connection);
    case AfterWrite::Close: return close(connection);
    }
}

// A kept connection: its next request may already be here (pipelined).
void ConnectionLoop::awaitRequest(Connection& connection) {
    connection.phase = Phase::Reading;
    if (connection.reader.started()) {
        heads_.push(connection, now_);
        if (!frame(connection)) return;
    }
    // Framing may have found only empty lines: still between requests.
    if (!connection.reader.started()) betweenRequests().push(connection, now_);
    if (connection.unread) return readRequest(connection);
    watch(connection);
}

void ConnectionLoop::linger(Connection& connection) {
    platform::shutdownWrite(connection.socket);
    connection.phase = Phase::Lingering;
    lingers_.push(connection, now_);
    dropInput(connection);
}

void ConnectionLoop::dropInput(Connection& connection) {
    for (;;) {
        const platform::IoResult received =
            platform::receiveNow(connection.socket, readBuffer_.data(), readBuffer_.size());
        if (received.status == IoStatus::WouldBlock) return watch(connection);
        connection.dropped += received.bytes;
        if (received.status != IoStatus::Done || connection.dropped > kLingerBytes) {
            return close(connection);
        }
    }
}

// Past the head or body deadline: a client that sent part of a request
// learns why it is dropped; one that sent nothing is just closed.
void ConnectionLoop::timeOut(Connection& connection) {
    if (!connection.reader.started()) return close(connection);
    answerWithError(connection, 408, "The request did not arrive in time.");
}

// Registers a connection the first time it has to wait: one system call
// per connection, none when the request came with the connection and the
// response fitted the socket.
void ConnectionLoop::watch(Connection& connection) {
    if (connection.watched) return;
    connection.watched = true;
    if (!poller_.add(connection.socket.fd(), Interest::ReadWrite, Trigger::Edge)) close(connection);
}

void ConnectionLoop::close(Connection& connection) {
    DeadlineList::remove(connection);
    slot(connection.socket.fd()).connection.reset();
}

void ConnectionLoop::takeHandbacks() {
    std::vector<std::unique_ptr<Connection>> returned;
    {
        const std::lock_guard lock(inboxMutex_);
        returned.swap(inbox_);
    }
    for (std::unique_ptr<Connection>& owned : returned) {
        Connection& connection = *owned;
        Slot& owner = slot(connection.socket.fd());
        owner.connection = std::move(owned);
        connection.unread = connection.unread || std::exchange(owner.eventsWhileAway, false);
        // Room may have come while a worker had it, an event that is gone.
        if (hasPendingOutput(connection)) {
            startWriting(connection);
        } else {
            finishWrite(connection);
        }
    }
}

void ConnectionLoop::expireDeadlines() {
    while (Connection* connection = heads_.firstDue(now_)) timeOut(*connection);
    while (Connection* connection = bodies_.firstDue(now_)) timeOut(*connection);
    for (DeadlineList* list : {&idle_, &sends_, &lingers_, &silent_}) {
        while (Connection* connection = list->firstDue(now_)) close(*connection);
    }
    for (Job& job : queue_.takeOverdue(now_)) answerOverdue(std::move(job));
}

// Stopping: no new connections; connections that have sent nothing, and
// kept ones waiting between requests, close unless a byte comes within
// kSilentConnectionGrace; every request already sent, whole or in part, is
// still read and answered (saying the connection closes, which it then
// does). The listener first drops new attempts and stays open a moment
// (kHandshakeQuiet), so handshakes under way complete and are taken: a load
// balancer may have sent them a request, and closing the listener on them
// would reset a request it cannot safely send elsewhere.
void ConnectionLoop::beginDrain(bool handOver) {
    drainDeadline_ = now_ + settings_.shutdownTimeout;
    if (handOver) {
        releaseListener();
    } else if (platform::dropNewConnections(*listener_)) {
        listenerClosesAt_ = now_ + kHandshakeQuiet;
        listenerClosesBy_ = now_ + kHandshakeGrace;
    } else {
        closeListener();
    }
    while (Connection* connection = idle_.front()) silent_.push(*connection, now_);
    for (Connection* connection = heads_.front(); connection != nullptr;) {
        Connection* const next = connection->next;
        if (!connection->reader.started()) silent_.push(*connection, now_);
        connection = next;
    }
}

// Takes the connections the system completed (a bounded number, so a
// flood cannot hold the stop), then closes the listener.
void ConnectionLoop::closeListener() {
    for (int batch = 0; !acceptPausedUntil_ && batch < kDrainAcceptBatches; ++batch) {
        if (!acceptConnections()) break;
    }
    releaseListener();
}

void ConnectionLoop::releaseListener() {
    // Another server may share the socket: closing alone would leave it
    // watched here.
    poller_.remove(listenerFd_);
    listener_->close();
    listener_ = nullptr;
    listenerFd_ = -1;
    acceptPausedUntil_.reset();
    listenerClosesAt_.reset();
}

// Where a kept connection waits for its next request: while stopping, only
// the short grace of a silent one. It is not closed at once, since its
// client may be sending a request on it at this moment, and closing then
// would lose a request the client cannot tell was never read.
DeadlineList& ConnectionLoop::betweenRequests() { return drainDeadline_ ? silent_ : idle_; }

bool ConnectionLoop::drained() {
    if (now_ >= *drainDeadline_) return true;
    if (listener_ != nullptr) return false;
    if (!queue_.idle()) return false;
    {
        const std::lock_guard lock(inboxMutex_);
        if (!inbox_.empty()) return false;
    }
    const auto lists = deadlineLists();
    return std::all_of(lists.begin(), lists.end(),
                       [](const DeadlineList* list) { return list->size() == 0; });
}

int ConnectionLoop::waitMilliseconds() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](std::optional<Clock::time_point> when) {
        if (when && (!next || *when < *next)) next = when;
    };
    for (const DeadlineList* list : deadlineLists()) {
        if (const Connection* front = list->front()) consider(front->deadline);
    }
    consider(queue_.nextOverdue());
    consider(acceptPausedUntil_);
    consider(listenerClosesAt_);
    if (drainDeadline_) consider(std::min(*drainDeadline_, Clock::now() + kDrainPoll));
    if (!next) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, INT_MAX));
}

std::array<const DeadlineList*, 6> ConnectionLoop::deadlineLists() const {
    return {&heads_, &bodies_, &idle_, &sends_, &lingers_, &silent_};
}

ConnectionLoop::Slot& ConnectionLoop::slot(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= connections_.size())
        connections_.resize(std::max(index + 1, connections_.size() * 2));
    return connections_[index];
}

} // namespace halvix::server
