#include "platform/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace halvix::platform {
namespace {

// The executable's full path from PATH, or "".
std::string findOnPath(std::string_view command) {
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "";
    while (!directories.empty()) {
        const std::size_t end = directories.find(':');
        std::string candidate =
            std::string(directories.substr(0, end)) + "/" + std::string(command);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        directories = end == std::string_view::npos ? "" : directories.substr(end + 1);
    }
    return {};
}

} // namespace

void openInBrowser(const std::string& url) {
    const std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return;
    // Everything the children need exists before the fork: after it, only
    // async-signal-safe calls.
    char* const arguments[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()),
                               nullptr};
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        // The child starts the opener in a session of its own and leaves at
        // once, so the opener is never our zombie and never holds the
        // terminal.
        ::setsid();
        if (::fork() == 0) {
            const int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            ::execv(opener.c_str(), arguments);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

} // namespace halvix::platform
