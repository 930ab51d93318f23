/*
 * Loops over getrandom because one call may return fewer bytes than asked; an interrupted call is
 * repeated with nothing lost, and a count of zero makes no call.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace halvix::platform {

void fillSecureRandom(void* out, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (count > 0) {
        const ssize_t got = ::getrandom(bytes, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("The system's secure random source failed.");
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

} // namespace halvix::platform
