#pragma once

namespace halvix::platform {

// True when the process's standard output is a terminal. Asked anew on every
// call: output may be redirected while the program runs.
[[nodiscard]] bool stdoutIsTerminal();

} // namespace halvix::platform
