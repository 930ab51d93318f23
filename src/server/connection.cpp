#include "server/connection.hpp"

namespace halvix::server {

void DeadlineList::push(Connection& connection, Clock::time_point now) {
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

WriteStatus flushOutput(Connection& connection) {
    while (connection.written < connection.output.size()) {
        const platform::IoResult result =
            platform::sendNow(connection.socket, connection.output.data() + connection.written,
                              connection.output.size() - connection.written);
        if (result.status == platform::IoStatus::WouldBlock) return WriteStatus::Pending;
        if (result.status != platform::IoStatus::Done) return WriteStatus::Failed;
        connection.written += result.bytes;
    }
    return WriteStatus::Done;
}

} // namespace halvix::server
