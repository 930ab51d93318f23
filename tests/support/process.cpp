#include "support/process.hpp"

#include "platform/socket.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace halvix::test {
namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_.data(), O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    [[nodiscard]] int readEnd() const { return fds_[0]; }
    [[nodiscard]] int writeEnd() const { return fds_[1]; }
    void closeRead() { closeFd(fds_[0]); }
    void closeWrite() { closeFd(fds_[1]); }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::array<int, 2> fds_{-1, -1};
};

// Only async-signal-safe calls between fork and exec.
// Standard input is `inFd`, or /dev/null when it is -1.
[[noreturn]] void execChild(const std::vector<char*>& argv, const char* workingDir, int outFd,
                            int errFd, int inFd) {
    const int input = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0 || ::chdir(workingDir) != 0) {
        ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Starts `program` in `workingDir` with its output and error on the given
// descriptors; standard input is `inFd`, or /dev/null when it is -1.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& workingDir, int outFd, int errFd, int inFd = -1) {
    std::string programText = program.string();
    std::string dirText = workingDir.string();
    std::vector<std::string> argStorage = args;
    std::vector<char*> argv{programText.data()};
    for (std::string& arg : argStorage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) execChild(argv, dirText.c_str(), outFd, errFd, inFd);
    return pid;
}

// Reads both pipes until they close or the deadline passes.
bool drain(Pipe& out, Pipe& err, ProcessResult& result, Clock::time_point deadline) {
    std::array<pollfd, 2> fds{{{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// Waits for the child to exit; past the deadline it is killed first.
int waitForExit(pid_t pid, Clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
        if (!timedOut && Clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        } else if (!timedOut) {
            ::usleep(5000);
        }
    }
}

} // namespace

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDir,
                         std::chrono::milliseconds timeout) {
    Pipe out;
    Pipe err;
    const pid_t pid = spawn(program, args, workingDir, out.writeEnd(), err.writeEnd());
    out.closeWrite();
    err.closeWrite();

    ProcessResult result;
    const Clock::time_point deadline = Clock::now() + timeout;
    result.timedOut = !drain(out, err, result, deadline);
    if (result.timedOut) ::kill(pid, SIGKILL);
    const int status = waitForExit(pid, deadline, result.timedOut);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

RunningProcess::RunningProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& workingDir, int inputFd) {
    Pipe out;
    pid_ = spawn(program, args, workingDir, out.writeEnd(), out.writeEnd(), inputFd);
    out.closeWrite();
    outputFd_ = ::dup(out.readEnd());
}

RunningProcess::~RunningProcess() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outputFd_ >= 0) ::close(outputFd_);
}

bool RunningProcess::readSome(std::chrono::milliseconds timeout) {
    pollfd entry{outputFd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool RunningProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !readSome(std::min(left, std::chrono::milliseconds(100)))) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

void RunningProcess::signal(int number) { ::kill(pid_, number); }

bool stopChild(int pid) {
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    // WNOWAIT: an exit stays to be collected by whoever waits for it.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0)
        return false;
    return info.si_code == CLD_STOPPED;
}

bool RunningProcess::stop() { return stopChild(pid_); }

int RunningProcess::interruptServer(bool& stopping) {
    stopping = false;
    for (int attempt = 0; attempt < 5 && !stopping; ++attempt) {
        signal(SIGINT);
        stopping = waitForOutput("Shutting down...", std::chrono::seconds(2));
    }
    return waitForExit();
}

int RunningProcess::waitForExit(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && readSome(std::chrono::milliseconds(50))) {}
    bool timedOut = false;
    const int status = halvix::test::waitForExit(pid_, deadline, timedOut);
    exited_ = true;
    return !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<RunningProcess> startHalvix(const std::vector<std::string>& args,
                                            const std::filesystem::path& workingDir, int inputFd) {
    return std::make_unique<RunningProcess>(HALVIX_BINARY, args, workingDir, inputFd);
}

ServingHalvix serveHalvix(std::vector<std::string> args, const std::filesystem::path& workingDir,
                          int inputFd, std::chrono::milliseconds timeout) {
    constexpr std::string_view kRunningAt = "Running at: http://";
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
        args.insert(args.end(), {"--port", "0"});
    }
    ServingHalvix serving{startHalvix(args, workingDir, inputFd), 0};
    RunningProcess& process = *serving.process;
    // Both servers print their mode on the line after the address, in
    // either log format.
    if (!process.waitForOutput("Mode: ", timeout)) return serving;
    const std::string& output = process.output();
    const std::size_t at = output.find(kRunningAt);
    if (at == std::string::npos) return serving;
    const std::size_t end = output.find('\n', at);
    const std::size_t colon = output.rfind(':', end);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(output.substr(colon + 1, end - colon - 1)));
    if (eventually([&] { return platform::connectToLoopback(port).valid(); }, timeout)) {
        serving.port = port;
    }
    return serving;
}

ProcessResult runHalvix(const std::vector<std::string>& args,
                        const std::filesystem::path& workingDir) {
    return runProcess(HALVIX_BINARY, args, workingDir);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string& name,
                                                     const std::string& value)
    : name_(name) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { ::unsetenv(name_.c_str()); }

} // namespace halvix::test
