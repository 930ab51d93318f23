#include "runtime/session.hpp"

#include "base/text.hpp"
#include "lang/bytecode_dump.hpp"
#include "lang/dump.hpp"
#include "lang/error_caret.hpp"
#include "lang/errors.hpp"
#include "lang/html_blocks.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "platform/files.hpp"
#include "runtime/builtins.hpp"

#include <ostream>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

RuntimeSession::RuntimeSession(std::istream& in, std::ostream& out, DebugDumps dumps)
    : dumps_(dumps), in_(in), out_(out), interpreter_(out, in) {
    registerBuiltins(interpreter_);
    installImportLoader();
}

RuntimeSession::RuntimeSession(const RuntimeSession& image, OverImage)
    : dumps_(image.dumps_), in_(image.in_), out_(image.out_), image_(&image),
      interpreter_(Interpreter::ContextOf{image.interpreter_}) {
    installImportLoader();
}

void RuntimeSession::installImportLoader() {
    // The loader keeps this session's address, so the session must stay where it was built for as
    // long as the interpreter can import.
    interpreter_.setImportLoader([this](const std::string& importPath, const SourceSpan& span) {
        importModule(importPath, span);
    });
}

bool RuntimeSession::hasImported(const std::string& key) const {
    // Asks the image in turn, so a module it ran does not run again here.
    return importedModules_.contains(key) || (image_ != nullptr && image_->hasImported(key));
}

// This session's own entry hides the image's; null means neither has the name.
const Program* RuntimeSession::parsedProgram(const std::string& name) const {
    if (const auto parsed = parsedPrograms_.find(name); parsed != parsedPrograms_.end()) {
        return &parsed->second;
    }
    return image_ != nullptr ? image_->parsedProgram(name) : nullptr;
}

const std::string* RuntimeSession::sourceText(const std::string& name) const {
    if (const auto text = sourceTexts_.find(name); text != sourceTexts_.end()) {
        return &text->second;
    }
    return image_ != nullptr ? image_->sourceText(name) : nullptr;
}

void RuntimeSession::defineGlobal(std::string name, Value value, bool isConstant) {
    interpreter_.defineGlobal(std::move(name), std::move(value), isConstant);
}

// Brings different spellings of one path, such as a/../b.hvx and b.hvx, to one form so that
// importModule can use it as a key. The file need not exist; on errors the best form reached is
// returned instead of throwing.
fs::path RuntimeSession::normalizePath(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    fs::path canonical = fs::weakly_canonical(absolute, error);
    return error ? absolute : canonical;
}

std::string RuntimeSession::readFileText(const fs::path& path) {
    return platform::readWholeFileOr(path, "Unable to open file: ");
}

// Spans, and so every error, name the file relative to the project.
Program RuntimeSession::parseProgram(const std::string& name, const std::string& text) {
    const std::string shown = name.empty() ? std::string() : platform::displayPath(name);
    try {
        Lexer lexer(text, name.empty() ? nullptr : internSourceName(shown));
        return Parser(lexer).parseProgram();
    } catch (const HalvixError& error) {
        throw std::runtime_error(formatParseError(shown, text, error));
    }
}

void RuntimeSession::loadSource(const std::string& name, const std::string& text) {
    // Stored before parsing, so the text stays available to runCached even when it does not parse.
    if (!name.empty()) sourceTexts_.insert_or_assign(name, text);
    Program program = parseProgram(name, text);
    // Stored before execution, so a program that fails while running need not be parsed again on
    // the next try.
    if (!name.empty()) parsedPrograms_.insert_or_assign(name, program);
    execute(name, program);
}

void RuntimeSession::runCached(const std::string& name) {
    // A parsed program is preferred; a text alone, possibly the image's, is parsed by loadSource
    // into this session's caches.
    if (const Program* parsed = parsedProgram(name)) {
        execute(name, *parsed);
    } else if (const std::string* text = sourceText(name)) {
        loadSource(name, *text);
    } else {
        throw std::runtime_error("No cached source is available for: " + name);
    }
}

void RuntimeSession::restoreSourcePath() {
    // After an import this puts back the importing file; with no file running the path is empty.
    interpreter_.setCurrentSourcePath(fileStack_.empty() ? std::string() : fileStack_.back());
}

Value RuntimeSession::runProgram(const std::string& name, const Program& program) {
    return execute(name, program);
}

Value RuntimeSession::execute(const std::string& name, const Program& program) {
    if (dumps_.ast) out_ << dumpProgram(*program);
    if (dumps_.bytecode) out_ << dumpBytecode(*program);
    programs_.push_back(program);
    if (!name.empty()) fileStack_.push_back(name);
    interpreter_.setCurrentSourcePath(name);
    Value shown;
    try {
        shown = interpreter_.interpretShowingLast(*program);
    } catch (...) {
        if (!name.empty()) fileStack_.pop_back();
        restoreSourcePath();
        programs_.pop_back();
        throw;
    }
    if (!name.empty()) fileStack_.pop_back();
    restoreSourcePath();
    return shown;
}

void RuntimeSession::importModule(const std::string& importPath, const SourceSpan& span) {
    fs::path target;
    if (importPath.starts_with('@')) {
        const std::string_view package = std::string_view(importPath).substr(1);
        if (package.empty()) throw std::runtime_error("Package import path must not be empty.");
        const std::size_t slash = package.find('/');
        // @tools gives packages/tools/main.hvx and @tools/net/http.hvx gives
        // packages/tools/net/http.hvx, both under the current directory; @tools/ has an empty
        // inner part and gives main.hvx too.
        const std::string_view name = package.substr(0, slash);
        const std::string_view inner =
            slash == std::string_view::npos ? std::string_view() : package.substr(slash + 1);
        target = fs::current_path() / "packages" / name / (inner.empty() ? "main.hvx" : inner);
    } else {
        // Relative to the directory of the importing file, not to the current directory, unless no
        // file is running.
        const fs::path base =
            fileStack_.empty() ? fs::current_path() : fs::path(fileStack_.back()).parent_path();
        target = base / importPath; // an absolute path replaces the base
    }
    const std::string key = normalizePath(target).string();
    if (hasImported(key)) return; // ran already, or is running
    // Recorded before the run, so that when a imports b and b imports a, the second import of a
    // returns above instead of recursing.
    importedModules_.insert(key);
    try {
        if (parsedProgram(key) != nullptr) {
            runCached(key);
        } else {
            // Using the key as the name makes the module's own relative imports start from its
            // directory.
            loadSource(key, readFileText(key));
        }
    } catch (const std::exception&) {
        // Forget the failed module, so that a later import tries it again.
        importedModules_.erase(key);
        throw;
    } catch (...) {
        importedModules_.erase(key);
        throw RuntimeError("Import failed for '" + key + "'.", span);
    }
}

std::vector<std::string> RuntimeSession::htmlBlockSources() const {
    std::vector<std::string> sources;
    for (const Program& program : programs_) collectHtmlBlockSources(*program, sources);
    sortUnique(sources);
    return sources;
}

} // namespace halvix
