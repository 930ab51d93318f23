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

std::uint32_t epollEvents(Interest interest, bool once) {
    std::uint32_t events = once ? static_cast<std::uint32_t>(EPOLLONESHOT) : 0U;
    if (interest == Interest::Read) events |= EPOLLIN | EPOLLRDHUP;
    if (interest == Interest::Write) events |= EPOLLOUT;
    return events;
}

} // namespace

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
    if (fd_ >= 0) ::close(fd_);
}

bool Poller::add(int fd, Interest interest, bool once) {
    epoll_event event{epollEvents(interest, once), {}};
    event.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::modify(int fd, Interest interest, bool once) {
    epoll_event event{epollEvents(interest, once), {}};
    event.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

int Poller::wait(std::span<ReadyEvent> ready, int timeoutMilliseconds) {
    constexpr std::size_t kBatch = 256;
    std::array<epoll_event, kBatch> events;
    const int capacity = static_cast<int>(std::min(ready.size(), kBatch));
    const int count = ::epoll_wait(fd_, events.data(), capacity, timeoutMilliseconds);
    if (count < 0) return errno == EINTR ? 0 : -1;
    constexpr std::uint32_t kTrouble = EPOLLERR | EPOLLHUP;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t happened = events[i].events;
        ready[i] = {events[i].data.fd, (happened & (EPOLLIN | EPOLLRDHUP | kTrouble)) != 0,
                    (happened & (EPOLLOUT | kTrouble)) != 0};
    }
    return count;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::notify() {
    const std::uint64_t one = 1;
    // A full counter already wakes the poller; nothing else can go wrong.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

} // namespace halvix::platform
