#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

// Stops the child process `pid` (SIGSTOP) and returns once all its threads
// have stopped; false when it ended instead. SIGCONT resumes it.
bool stopChild(int pid);

// A process left running while a test talks to it: standard input from
// `inputFd` (/dev/null when -1), standard output and error into one
// captured stream. Killed when the object goes away if it is still running.
class RunningProcess {
public:
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workingDir, int inputFd = -1);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Reads output until it holds `text` (counting from the first byte) or
    // the timeout passes; whether it appeared.
    bool waitForOutput(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] const std::string& output() const { return output_; }
    void signal(int number);
    // Sends a server SIGINT until it says "Shutting down..." (at most five
    // times, two seconds apart: under ThreadSanitizer a signal waits for its
    // thread's next intercepted call, which an idle thread may not make),
    // then waits for its exit code as waitForExit does; false in `stopping`
    // when it never said so.
    int interruptServer(bool& stopping);
    // Stops the process (SIGSTOP) and returns once all its threads have
    // stopped; false when it ended instead. `signal(SIGCONT)` resumes it.
    bool stop();
    // The exit code once the process ends (reading its output meanwhile);
    // -1 when it had to be killed at the timeout.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads what is available within `timeout`; false at the end of output.
    // A process whose output nobody reads stalls once the pipe is full.
    bool readSome(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int outputFd_ = -1;
    std::string output_;
    bool exited_ = false;
};

// `halvix` with these arguments, left running.
[[nodiscard]] std::unique_ptr<RunningProcess> startHalvix(const std::vector<std::string>& args,
                                                          const std::filesystem::path& workingDir,
                                                          int inputFd = -1);

// A `halvix start` or `serve` that listens: its process and the port it
// bound, 0 when it never said it was running (its output says why).
struct ServingHalvix {
    std::unique_ptr<RunningProcess> process;
    std::uint16_t port = 0;
};

// `halvix <args> --port 0` (unless `args` name a port): the system picks a
// free port, which the program prints in its "Running at" line; returns once that port accepts
// connections (at most `timeout`), so no other test can take the port in
// between.
[[nodiscard]] ServingHalvix
serveHalvix(std::vector<std::string> args, const std::filesystem::path& workingDir,
            int inputFd = -1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets a variable of this process's environment, which the programs it
// starts inherit, until the object goes away.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const std::string& name, const std::string& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
};

// Runs the built `halvix` binary.
[[nodiscard]] ProcessResult runHalvix(const std::vector<std::string>& args,
                                      const std::filesystem::path& workingDir);

} // namespace halvix::test
