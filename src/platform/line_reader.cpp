#include "platform/line_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>

#include <editline/readline.h>
#include <unistd.h>

namespace halvix::platform {
namespace {

[[noreturn]] void failLongLine() {
    throw std::runtime_error("Input line is longer than " + std::to_string(kMaxInputLineBytes) +
                             " bytes.");
}

} // namespace

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

LineReader::LineReader(std::istream& in, Mode mode, std::filesystem::path historyFile)
    : in_(in), mode_(mode), historyFile_(std::move(historyFile)) {
    if (mode_ != Mode::Terminal) return;
    using_history();
    stifle_history(kMaxHistoryLines);
    // A missing history file is a first session.
    if (!historyFile_.empty()) (void)read_history(historyFile_.c_str());
}

std::optional<std::string> LineReader::readLine(const std::string& prompt) {
    return mode_ == Mode::Terminal ? readTerminalLine(prompt) : readStreamLine();
}

std::optional<std::string> LineReader::readStreamLine() {
    std::string line;
    for (int c = in_.get(); c != std::char_traits<char>::eof(); c = in_.get()) {
        if (c == '\n') return line;
        if (line.size() == kMaxInputLineBytes) {
            in_.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            failLongLine();
        }
        line += static_cast<char>(c);
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> LineReader::readTerminalLine(const std::string& prompt) {
    const std::unique_ptr<char, decltype(&std::free)> line(readline(prompt.c_str()), &std::free);
    if (!line) return std::nullopt;
    std::string text(line.get());
    if (text.size() > kMaxInputLineBytes) failLongLine();
    return text;
}

void LineReader::remember(const std::string& entry) {
    if (mode_ != Mode::Terminal || entry.find_first_not_of(" \t\n") == std::string::npos) return;
    add_history(entry.c_str());
    // Saved at once, so a session ended by Ctrl+C keeps its lines too.
    if (!historyFile_.empty()) (void)write_history(historyFile_.c_str());
}

} // namespace halvix::platform
