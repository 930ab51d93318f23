#include "cli/console.hpp"

#include "base/text.hpp"
#include "hosts/script_project.hpp"
#include "lang/error_caret.hpp"
#include "lang/errors.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "platform/line_reader.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceName = "<console>";
constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kContinuationPrompt = "... ";

// Each project keeps its own history, beside its database; none when the
// storage folder cannot be made.
fs::path historyFile() {
    const fs::path storage = fs::current_path() / "storage";
    std::error_code error;
    fs::create_directories(storage, error);
    return error ? fs::path() : storage / ".console_history";
}

// The next line; a line too long is reported and skipped.
std::optional<std::string> nextLine(platform::LineReader& reader, const Console& console) {
    const std::string prompt(console.continuing() ? kContinuationPrompt : kPrompt);
    std::cout.flush();
    for (;;) {
        try {
            return reader.readLine(prompt);
        } catch (const std::runtime_error& error) {
            std::cerr << error.what() << '\n';
        }
    }
}

} // namespace

Console::Console(RuntimeSession& session, std::ostream& out, std::ostream& errors)
    : session_(session), out_(out), errors_(errors), sourceName_(internSourceName(kSourceName)) {}

void Console::feed(const std::string& line) {
    if (entry_.empty()) entryFirstLine_ = nextLine_;
    ++nextLine_;
    transcript_.append(line).push_back('\n');
    entry_.append(line).push_back('\n');
    if (entry_.size() > kMaxConsoleEntryBytes) {
        errors_ << "Console entry is longer than " << kMaxConsoleEntryBytes << " bytes.\n";
        closeEntry();
        return;
    }
    evaluateEntry(false);
}

void Console::finish() {
    if (continuing()) evaluateEntry(true);
}

void Console::evaluateEntry(bool atEnd) {
    Lexer lexer(entry_, sourceName_, TextOrigin{entryFirstLine_, 1});
    Program program;
    try {
        program = Parser(lexer).parseProgram();
    } catch (const HalvixError& error) {
        // Out of text: the entry goes on on the next line.
        if (!atEnd && error.span().startOffset >= lexer.source().size()) return;
        closeEntry();
        report(error);
        return;
    }
    closeEntry();
    run(program);
}

void Console::run(const Program& program) {
    programs_.push_back(program);
    try {
        const Value shown = session_.runProgram(std::string(kSourceName), program);
        if (!shown.isNil()) out_ << shown.toString() << '\n';
    } catch (const std::exception& error) {
        report(error);
    }
    out_.flush();
}

void Console::report(const std::exception& error) const {
    const auto* located = dynamic_cast<const HalvixError*>(&error);
    if (located != nullptr && located->span().file == sourceName_) {
        errors_ << formatParseError(*sourceName_, transcript_, *located) << '\n';
    } else {
        errors_ << describeError(error) << '\n';
    }
}

void Console::closeEntry() { entry_.clear(); }

int runConsole() {
    const std::unique_ptr<server::WebApplication> project =
        server::loadScriptProject(std::cin, std::cout);
    const std::unique_ptr<RuntimeSession> session = project->makeRequestSession();
    session->interpreter().setGlobalRedeclaration(Interpreter::GlobalRedeclaration::Replaces);
    const bool terminal = platform::stdinIsTerminal();
    platform::LineReader reader(std::cin,
                                terminal ? platform::LineReader::Mode::Terminal
                                         : platform::LineReader::Mode::Stream,
                                terminal ? historyFile() : fs::path());
    if (terminal) std::cout << "Halvix console. Type exit or press Ctrl+D to leave.\n";
    Console console(*session, std::cout, std::cerr);
    std::optional<std::string> line;
    while ((line = nextLine(reader, console))) {
        if (!console.continuing() && trimBlanks(*line) == "exit") break;
        reader.remember(*line);
        console.feed(*line);
    }
    if (terminal && !line) std::cout << '\n'; // after Ctrl+D, the shell's prompt on a line of its own
    console.finish();
    return 0;
}

} // namespace halvix
