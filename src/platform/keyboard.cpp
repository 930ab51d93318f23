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

std::optional<char> readWaiting() {
    char byte = 0;
    if (!keyWaiting() || ::read(STDIN_FILENO, &byte, 1) != 1) return std::nullopt;
    return byte;
}

// Arrows and function keys arrive as ESC '[' (or 'O'), parameters, and one
// final byte from '@' to '~'. Only that much is dropped, so a key typed
// right after still counts.
void dropEscapeSequence() {
    const std::optional<char> introducer = readWaiting();
    if (introducer != '[' && introducer != 'O') return;
    for (std::optional<char> byte = readWaiting(); byte; byte = readWaiting()) {
        if (*byte >= '@' && *byte <= '~') return;
    }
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
    if (!saved_) return std::nullopt;
    const std::optional<char> key = readWaiting(); // end of input is not a key
    if (key != kEscape) return key;
    dropEscapeSequence();
    return std::nullopt;
}

bool RawKeyboard::terminalClosed() const {
    if (!saved_) return false;
    pollfd entry{STDIN_FILENO, 0, 0}; // POLLHUP is reported unasked
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
}

} // namespace halvix::platform
