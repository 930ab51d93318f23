#pragma once

#include <atomic>
#include <ostream>

#include "platform/signals.hpp"

namespace halvix {

// The stop flag of the server that is running, or null. Written only by the
// main thread, before the stop handlers are installed and after they are
// removed.
extern std::atomic<std::atomic<bool>*> activeStopFlag;

// For its lifetime, Ctrl+C (SIGINT) and SIGTERM, which process managers
// send, set `stopFlag`; afterwards the previous handlers are back and
// `activeStopFlag` is null again.
class StopSignalScope {
public:
    explicit StopSignalScope(std::atomic<bool>& stopFlag);

private:
    // Points `activeStopFlag` at the flag while alive. Declared first so the
    // handler is removed before the pointer is cleared.
    struct FlagBinding {
        explicit FlagBinding(std::atomic<bool>& stopFlag) { activeStopFlag.store(&stopFlag); }
        ~FlagBinding() { activeStopFlag.store(nullptr); }
        FlagBinding(const FlagBinding&) = delete;
        FlagBinding& operator=(const FlagBinding&) = delete;
    };

    FlagBinding binding_;
    platform::ScopedSignalHandler interrupt_;
    platform::ScopedSignalHandler termination_;
};

// The whole program: parses the arguments, runs one command and returns the
// exit code. Everything the program prints goes to `out`.
[[nodiscard]] int runCli(int argc, const char* const* argv, std::ostream& out);

} // namespace halvix
