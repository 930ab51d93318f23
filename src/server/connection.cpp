/*
 * Links connections into deadline lists and sends their pending output without blocking.
 * setOutput() loads a response, flushOutput() sends the text and then the file, and clearOutput()
 * empties both. The written and fileSent counters carry the position between calls, so a flush
 * that stopped at a full socket resumes at the next unsent byte.
 */
#include "server/connection.hpp"

#include <algorithm>

namespace halvix::server {

void DeadlineList::push(Connection& connection, Clock::time_point now) {
    // A connection has one set of links, so it must leave its present list first, even when that
    // is this one; pushing it again thus renews its deadline.
    remove(connection);
    connection.list = this;
    connection.deadline = now + duration_;
    connection.previous = tail_;
    connection.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &connection;
    tail_ = &connection;
    ++size_;
}

void DeadlineList::remove(Connection& connection) {
    DeadlineList* list = connection.list;
    if (list == nullptr) return;
    (connection.previous != nullptr ? connection.previous->next : list->head_) = connection.next;
    (connection.next != nullptr ? connection.next->previous : list->tail_) = connection.previous;
    --list->size_;
    connection.list = nullptr;
    connection.previous = nullptr;
    connection.next = nullptr;
}

Connection* DeadlineList::firstDue(Clock::time_point now) const {
    return head_ != nullptr && head_->deadline <= now ? head_ : nullptr;
}

void setOutput(Connection& connection, const HttpResponse& response, ResponseFraming framing) {
    connection.output = serializeResponse(response, framing);
    connection.written = 0;
    // Left empty when no body goes out, so hasPendingOutput() does not wait for file bytes.
    connection.file = sendsBody(response, framing) ? response.file : FileBody{};
    connection.fileSent = 0;
}

namespace {

// The kernel copies at most this much per call, so one large file does
// not hold the worker or the loop for long.
constexpr std::size_t kFileChunk = 1 << 20;

platform::IoResult sendText(Connection& connection) {
    return platform::sendNow(connection.socket, connection.output.data() + connection.written,
                             connection.output.size() - connection.written);
}

platform::IoResult sendFileChunk(Connection& connection) {
    const FileBody& body = connection.file;
    // Needs a file with bytes left. After 1 MiB of a 2.5 MiB file, 1.5 MiB is left and this call
    // asks for 1 MiB. The minimum is taken in 64 bits, so the cast cannot cut a large remainder.
    const std::uint64_t left = body.length - connection.fileSent;
    return platform::sendFileNow(
        connection.socket, body.file->descriptor(), body.offset + connection.fileSent,
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk)));
}

} // namespace

WriteStatus flushOutput(Connection& connection) {
    while (hasPendingOutput(connection)) {
        const bool fromText = connection.written < connection.output.size();
        const platform::IoResult result =
            fromText ? sendText(connection) : sendFileChunk(connection);
        if (result.status == platform::IoStatus::WouldBlock) return WriteStatus::Pending;
        if (result.status != platform::IoStatus::Done) return WriteStatus::Failed;
        (fromText ? connection.written : connection.fileSent) += result.bytes;
    }
    return WriteStatus::Done;
}

bool hasPendingOutput(const Connection& connection) {
    return connection.written < connection.output.size() ||
           (connection.file.file && connection.fileSent < connection.file.length);
}

std::uint64_t bytesSent(const Connection& connection) {
    return connection.written + connection.fileSent;
}

void clearOutput(Connection& connection) {
    // Swapping with an empty string gives the buffer up; clear() would usually keep its capacity
    // for as long as the connection stays open.
    std::string().swap(connection.output);
    connection.written = 0;
    connection.file = {};
    connection.fileSent = 0;
}

} // namespace halvix::server
