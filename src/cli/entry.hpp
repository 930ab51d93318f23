#pragma once

#include <atomic>
#include <ostream>

#include "platform/signals.hpp"

namespace halvix {

// The stop flag of the server that is running, or null. Written only by the
// main thread, before the stop handlers are installed and after they are
// removed.
extern std::atomic<std::atomic<bool>*> activeStopFlag;
// The reload flag of the server that is running, or null; written as
// `activeStopFlag` is.
extern std::atomic<std::atomic<bool>*> activeReloadFlag;

// Points `slot` at a flag while alive, and back at null afterwards.
class SignalFlagBinding {
public:
    SignalFlagBinding(std::atomic<std::atomic<bool>*>& slot, std::atomic<bool>& flag)
        : slot_(slot) {
        slot_.store(&flag);
    }
    ~SignalFlagBinding() { slot_.store(nullptr); }
    SignalFlagBinding(const SignalFlagBinding&) = delete;
    SignalFlagBinding& operator=(const SignalFlagBinding&) = delete;

private:
    std::atomic<std::atomic<bool>*>& slot_;
};

// For its lifetime, Ctrl+C (SIGINT) and SIGTERM, which process managers
// send, set `stopFlag`; afterwards the previous handlers are back and
// `activeStopFlag` is null again.
class StopSignalScope {
public:
    explicit StopSignalScope(std::atomic<bool>& stopFlag);

private:
    // Points `activeStopFlag` at the flag while alive. Declared first so the
    // handler is removed before the pointer is cleared.
    SignalFlagBinding binding_;
    platform::ScopedSignalHandler interrupt_;
    platform::ScopedSignalHandler termination_;
};

// For its lifetime, SIGHUP, which `systemctl reload` and `kill -HUP` send,
// sets `reloadFlag` instead of ending the process; afterwards the previous
// handler is back and `activeReloadFlag` is null again.
class ReloadSignalScope {
public:
    explicit ReloadSignalScope(std::atomic<bool>& reloadFlag);

private:
    // Declared first so the handler is removed before the pointer is cleared.
    SignalFlagBinding binding_;
    platform::ScopedSignalHandler hangUp_;
};

// The whole program: parses the arguments, runs one command and returns the
// exit code. Everything the program prints goes to `out`.
[[nodiscard]] int runCli(int argc, const char* const* argv, std::ostream& out);

} // namespace halvix
