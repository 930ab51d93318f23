#pragma once

#include "runtime/session.hpp"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace halvix {

// The most text one entry of the console may gather over its lines.
inline constexpr std::size_t kMaxConsoleEntryBytes = 4 * 1024 * 1024;

// The evaluator of `halvix console`. Lines gather into an entry until the
// entry parses, or fails to parse before its end; an entry the parser runs
// out of text for (an open `{`, `(` or `[`, an operator at the end) waits
// for more lines. A complete entry runs in `session`: the value of its last
// statement, when that is an expression other than an assignment and not
// nil, is written to `out` as print writes it; an error is written to
// `errors` with its place and source line, and the console goes on. Lines
// are counted over the whole session, so "<console>:7:3" is the seventh
// line typed. Declarations persist, and declaring a name again replaces it.
class Console {
public:
    Console(RuntimeSession& session, std::ostream& out, std::ostream& errors);

    // Takes one line, and runs the entry when the line completes it.
    void feed(const std::string& line);
    // Whether an entry is open, waiting for more lines.
    [[nodiscard]] bool continuing() const { return !entry_.empty(); }
    // At the end of input: an open entry is reported as the error it is.
    void finish();

private:
    // Parses the open entry; runs it when complete. `atEnd`: no line will
    // follow, so running out of text is the error it is.
    void evaluateEntry(bool atEnd);
    void run(const Program& program);
    void report(const std::exception& error) const;
    void closeEntry();

    RuntimeSession& session_;
    std::ostream& out_;
    std::ostream& errors_;
    const std::string* sourceName_;
    std::string transcript_; // every line so far, each ending with a line feed
    std::string entry_;
    std::int32_t entryFirstLine_ = 1;
    std::int32_t nextLine_ = 1;
    // Functions point into the program that declared them, which lives as
    // long as the console, whether its entry failed or not.
    std::vector<Program> programs_;
};

// `halvix console`: the project loaded, then lines from standard input,
// with a prompt, line editing and history (storage/.console_history) on a
// terminal. `exit` or the end of input ends it with status 0.
int runConsole();

} // namespace halvix
