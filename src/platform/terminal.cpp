/*
 * Asks isatty whether standard output goes to a terminal.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace halvix::platform {

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

} // namespace halvix::platform
