#pragma once

#include <cstdint>
#include <span>

namespace halvix::platform {

// What a watched descriptor is waited on for.
enum class Interest : std::uint8_t { None, Read, ReadWrite };

// Level: reported while ready. Edge: reported when it becomes ready (more
// data, more room), so a descriptor is registered once and never changed,
// and whoever handles it reads or writes until it would block.
enum class Trigger : std::uint8_t { Level, Edge };

// One descriptor that is ready; errors and hang-ups count as both readable
// and writable, so the next read or write reports them.
struct ReadyEvent {
    int fd = -1;
    bool readable = false;
    bool writable = false;
    bool peerClosed = false; // no more input will come: what is queued is the last
};

// An epoll set.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] bool add(int fd, Interest interest, Trigger trigger);
    [[nodiscard]] bool modify(int fd, Interest interest, Trigger trigger);
    // Stops watching `fd`. Closing a descriptor does that by itself only
    // when no other descriptor shares its file.
    void remove(int fd);
    // Waits at most `timeoutMilliseconds` (-1: no limit) and fills the front
    // of `ready`. The count, 0 on a time-out or an interrupted wait, below 0
    // on an error.
    [[nodiscard]] int wait(std::span<ReadyEvent> ready, int timeoutMilliseconds);

private:
    int fd_ = -1;
};

// An eventfd: any thread notifies. Watched edge-triggered, every notify is
// reported once and nothing needs to read it.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    void notify();

private:
    int fd_ = -1;
};

} // namespace halvix::platform
