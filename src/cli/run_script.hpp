#pragma once

#include "cli/options.hpp"

#include <iosfwd>

namespace halvix {

// Exit statuses of `run` besides 0 and the status a script gives exit().
inline constexpr int kScriptFailedStatus = 1;
inline constexpr int kScriptInterruptedStatus = 130; // 128 + SIGINT, as shells report it

// Runs the script with the project in the working folder loaded
// (makeScriptProject) and its arguments as the array `args`. `print` writes
// to `out`; an uncaught error goes to `err` as "file:line:column: message"
// with the source line and a caret. Returns 0, the status the script gave
// exit(), kScriptFailedStatus after an error, or kScriptInterruptedStatus
// once Ctrl+C stopped it (a second Ctrl+C ends the process at once, for a
// script waiting on input or the database). A missing script is misuse.
[[nodiscard]] int runScript(const RunOptions& options, std::ostream& out, std::ostream& err);

} // namespace halvix
