#pragma once

namespace halvix::platform {

// Raises the soft limit of open files to the hard limit, so a server can
// hold as many connections as the system lets it.
void raiseOpenFileLimit();

} // namespace halvix::platform
