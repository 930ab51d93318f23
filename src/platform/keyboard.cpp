#include "platform/keyboard.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace halvix::platform {
namespace {

constexpr char kEscape = 0x1b;

bool keyWaiting() {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace

struct RawKeyboard::SavedMode {
    termios mode{};
};

RawKeyboard::RawKeyboard() {
    if (::isatty(STDIN_FILENO) == 0) return;
    auto saved = std::make_unique<SavedMode>();
    if (::tcgetattr(STDIN_FILENO, &saved->mode) != 0) return;
    termios raw = saved->mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) saved_ = std::move(saved);
}

RawKeyboard::~RawKeyboard() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
}

std::optional<char> RawKeyboard::pollKey() {
    if (!saved_ || !keyWaiting()) return std::nullopt;
    char key = 0;
    if (::read(STDIN_FILENO, &key, 1) != 1) return std::nullopt; // end of input is not a key
    if (key != kEscape) return key;
    char dropped = 0;
    while (keyWaiting() && ::read(STDIN_FILENO, &dropped, 1) == 1) {}
    return std::nullopt;
}

} // namespace halvix::platform
