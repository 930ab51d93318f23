#pragma once

#include <csignal>

namespace halvix::platform {

using SignalHandler = void (*)(int);

// Installs `handler` for `signal` for the lifetime of the object and puts
// back whatever handler was there before.
class ScopedSignalHandler {
public:
    ScopedSignalHandler(int signal, SignalHandler handler);
    ~ScopedSignalHandler();
    ScopedSignalHandler(const ScopedSignalHandler&) = delete;
    ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

} // namespace halvix::platform
