#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace halvix::platform {

// True when the process's standard input is a terminal.
[[nodiscard]] bool stdinIsTerminal();

// The longest line an interactive prompt takes; a longer one is an error
// and the rest of it is skipped.
inline constexpr std::size_t kMaxInputLineBytes = 1024 * 1024;
// The lines of history kept in the history file.
inline constexpr int kMaxHistoryLines = 1000;

// The input of an interactive prompt, a line at a time. On a terminal it
// prompts and edits the line (libedit: arrows, Ctrl+R search, history kept
// in `historyFile`); otherwise it reads `in` as it is, with no prompt, so
// that a prompt can be driven through a pipe.
class LineReader {
public:
    enum class Mode : bool { Stream, Terminal };
    LineReader(std::istream& in, Mode mode, std::filesystem::path historyFile);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed, or nothing at the end of input
    // (Ctrl+D on a terminal). Throws a std::runtime_error for a line past
    // kMaxInputLineBytes.
    [[nodiscard]] std::optional<std::string> readLine(const std::string& prompt);
    // Adds a finished entry to the history, and saves the history.
    void remember(const std::string& entry);

private:
    [[nodiscard]] std::optional<std::string> readStreamLine();
    [[nodiscard]] std::optional<std::string> readTerminalLine(const std::string& prompt);

    std::istream& in_;
    Mode mode_;
    std::filesystem::path historyFile_;
};

} // namespace halvix::platform
