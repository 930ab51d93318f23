#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvix::test {

struct ProcessResult {
    int exitCode = -1; // -1 when the process did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `workingDir`, standard input from /dev/null,
// and captures both output streams. A process still running at `timeout` is
// killed and reported as timed out.
[[nodiscard]] ProcessResult
runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::filesystem::path& workingDir,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs the built `halvix` binary.
[[nodiscard]] ProcessResult runHalvix(const std::vector<std::string>& args,
                                      const std::filesystem::path& workingDir);

} // namespace halvix::test
