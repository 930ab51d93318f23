#include "platform/signals.hpp"

#include <cerrno>
#include <system_error>

namespace halvix::platform {

ScopedSignalHandler::ScopedSignalHandler(int signal, SignalHandler handler) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the servers' own loops poll the
    // stop flag, so nothing needs to see EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal_, &action, &previous_) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

ScopedSignalHandler::~ScopedSignalHandler() { ::sigaction(signal_, &previous_, nullptr); }

} // namespace halvix::platform
