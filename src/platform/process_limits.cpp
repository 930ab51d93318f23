/*
 * Lifts the soft limit on open descriptors to the hard limit, leaving it unchanged if either call
 * fails.
 */
#include "platform/process_limits.hpp"

#include <sys/resource.h>

namespace halvix::platform {

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace halvix::platform
