#pragma once

#include "lang/ast.hpp"
#include "lang/interpreter.hpp"
#include "runtime/debug_dumps.hpp"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvix {

// A project's scripts as they run: an interpreter with the sources it ran
// and the modules it imported. Once loaded, a session is frozen into a
// program image; each request then runs in a session made over it, which
// shares its programs, scopes and modules and keeps only what the request
// adds. Used by one thread at a time, except a frozen session, which the
// sessions made over it only read.
class RuntimeSession {
public:
    RuntimeSession(std::istream& in, std::ostream& out, DebugDumps dumps);
    struct OverImage {};
    // A session over the frozen `image`, which must outlive it.
    RuntimeSession(const RuntimeSession& image, OverImage);
    RuntimeSession(const RuntimeSession&) = delete;
    RuntimeSession& operator=(const RuntimeSession&) = delete;

    [[nodiscard]] Interpreter& interpreter() { return interpreter_; }
    [[nodiscard]] const Interpreter& interpreter() const { return interpreter_; }
    void defineGlobal(std::string name, Value value, bool isConstant);

    // Parses and runs `text` under `name` (a normalized absolute path, or
    // empty for a text without a file). A parse error is a std::runtime_error
    // "name:line:column: message" with the line and a caret under it.
    void loadSource(const std::string& name, const std::string& text);
    // Runs a program parsed elsewhere under `name` (a console's line, whose
    // incompleteness its reader judges) and keeps it alive with the
    // session; gives what Interpreter::interpretShowingLast gives.
    Value runProgram(const std::string& name, const Program& program);
    // Runs a remembered program, or source, again.
    void runCached(const std::string& name);
    // The interpreter's import hook: relative to the importing file, or
    // "@package[/inner]" under the working directory's packages folder.
    // Each module runs once per session.
    void importModule(const std::string& importPath, const SourceSpan& span);

    // Makes this session a program image (see Interpreter::freeze).
    void freeze() { interpreter_.freeze(); }

    // Sorted, without repetitions; for template precompilation.
    [[nodiscard]] std::vector<std::string> htmlBlockSources() const;

    // Absolute and weakly canonical, or as far as the file system allows.
    [[nodiscard]] static std::filesystem::path normalizePath(const std::filesystem::path& path);
    // The file's bytes; "Unable to open file: " + path when it cannot be read.
    [[nodiscard]] static std::string readFileText(const std::filesystem::path& path);

private:
    [[nodiscard]] static Program parseProgram(const std::string& name, const std::string& text);
    void installImportLoader();
    Value execute(const std::string& name, const Program& program);
    void restoreSourcePath();
    [[nodiscard]] bool hasImported(const std::string& key) const;
    // The remembered program or source text of that name, here or in the
    // image.
    [[nodiscard]] const Program* parsedProgram(const std::string& name) const;
    [[nodiscard]] const std::string* sourceText(const std::string& name) const;

    DebugDumps dumps_;
    std::istream& in_;
    std::ostream& out_;
    const RuntimeSession* image_ = nullptr;
    Interpreter interpreter_;
    std::vector<Program> programs_;
    std::unordered_set<std::string> importedModules_;
    std::vector<std::string> fileStack_;
    std::unordered_map<std::string, std::string> sourceTexts_;
    std::unordered_map<std::string, Program> parsedPrograms_;
};

} // namespace halvix
