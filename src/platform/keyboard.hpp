#pragma once

#include <memory>
#include <optional>

namespace halvix::platform {

// Single key presses from standard input without waiting for Enter and
// without echo, while the object lives, and only when standard input is a
// terminal; the terminal's mode is restored on destruction. Ctrl+C still
// raises SIGINT.
class RawKeyboard {
public:
    RawKeyboard();
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

    // A key waiting to be read, without blocking. Nothing when no key is
    // waiting, at the end of input, when standard input is not a terminal,
    // and for escape sequences (arrows, function keys), which are dropped.
    [[nodiscard]] std::optional<char> pollKey();
    // Whether the terminal keys come from has hung up (its window closed,
    // the ssh session ended); false when standard input is not a terminal.
    [[nodiscard]] bool terminalClosed() const;

private:
    struct SavedMode;
    std::unique_ptr<SavedMode> saved_; // set while the terminal is in raw mode
};

} // namespace halvix::platform
