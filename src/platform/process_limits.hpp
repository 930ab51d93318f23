#pragma once

namespace halvix::platform {

// Raises the soft limit of open files to the hard limit, so a server can
// hold as many connections as the system lets it.
void raiseOpenFileLimit();

// The processor threads this process may run on (its CPU affinity, which
// taskset, cpusets and containers narrow), or 0 when unknown.
[[nodiscard]] unsigned usableProcessorCount();

// Whether the process runs with the superuser's rights (effective uid 0),
// which no limit of the system then holds back.
[[nodiscard]] bool runningAsRoot();

} // namespace halvix::platform
