#include "platform/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace halvix::platform {
namespace {

std::uint32_t epollEvents(Interest interest, Trigger trigger) {
    std::uint32_t events = trigger == Trigger::Edge ? static_cast<std::uint32_t>(EPOLLET) : 0U;
    // With None neither input nor output is asked for, yet epoll still reports errors and
    // hang-ups.
    if (interest != Interest::None) events |= EPOLLIN | EPOLLRDHUP;
    if (interest == Interest::ReadWrite) events |= EPOLLOUT;
    return events;
}

} // namespace

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
    if (fd_ >= 0) ::close(fd_);
}

bool Poller::add(int fd, Interest interest, Trigger trigger) {
    epoll_event event{epollEvents(interest, trigger), {}};
    event.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::modify(int fd, Interest interest, Trigger trigger) {
    epoll_event event{epollEvents(interest, trigger), {}};
    event.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void Poller::remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(std::span<ReadyEvent> ready, int timeoutMilliseconds) {
    constexpr std::size_t kBatch = 256;
    std::array<epoll_event, kBatch> events;
    // Ready descriptors beyond 256 or the span's size are left for a later wait. The span must not
    // be empty: epoll_wait rejects a capacity of 0.
    const int capacity = static_cast<int>(std::min(ready.size(), kBatch));
    const int count = ::epoll_wait(fd_, events.data(), capacity, timeoutMilliseconds);
    if (count < 0) return errno == EINTR ? 0 : -1;
    constexpr std::uint32_t kTrouble = EPOLLERR | EPOLLHUP;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t happened = events[i].events;
        // EPOLLHUP alone sets all three flags; EPOLLERR alone sets readable and writable but not
        // peerClosed.
        ready[i] = {events[i].data.fd, (happened & (EPOLLIN | EPOLLRDHUP | kTrouble)) != 0,
                    (happened & (EPOLLOUT | kTrouble)) != 0,
                    (happened & (EPOLLRDHUP | EPOLLHUP)) != 0};
    }
    return count;
}

// Non-blocking, so notify returns at once even when the counter is full.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::notify() {
    const std::uint64_t one = 1;
    // A full counter already wakes the poller; nothing else can go wrong.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

} // namespace halvix::platform
