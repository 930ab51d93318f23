#pragma once

namespace halvix::platform {

// Raises the soft limit of open files to the hard limit, so a server can
// hold as many connections as the system lets it.
void raiseOpenFileLimit();

// The processor threads this process may run on (its CPU affinity, which
// taskset, cpusets and containers narrow), or 0 when unknown.
[[nodiscard]] unsigned usableProcessorCount();

} // namespace halvix::platform
