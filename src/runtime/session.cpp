#include "runtime/session.hpp"

#include "base/text.hpp"
#include "lang/dump.hpp"
#include "lang/errors.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "platform/files.hpp"
#include "runtime/builtins.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

// "name:line:column: message", then the offending line with a caret under
// the column when that line has text.
std::string formatParseError(const std::string& name, const std::string& text,
                             const HalvixError& error) {
    const SourceSpan& span = error.span();
    std::string message = (name.empty() ? "<memory>" : name) + ":" +
                          std::to_string(span.startLine) + ":" + std::to_string(span.startColumn) +
                          ": " + error.what();
    std::size_t lineStart = 0;
    for (int line = 1; line < span.startLine && lineStart != std::string::npos; ++line) {
        lineStart = text.find('\n', lineStart);
        if (lineStart != std::string::npos) ++lineStart;
    }
    if (lineStart == std::string::npos || span.startLine < 1) return message;
    const std::size_t lineEnd = text.find('\n', lineStart);
    const std::string_view line = std::string_view(text).substr(
        lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    if (line.empty()) return message;
    message += "\n\n";
    message += line;
    message += '\n';
    message.append(static_cast<std::size_t>(std::max(span.startColumn - 1, 0)), ' ');
    message += '^';
    return message;
}

// Finds the source of every html block in statements that can run;
// component declarations hold templates, not code, and are not walked.
class HtmlBlockCollector final : public ExprVisitor, public StmtVisitor {
public:
    explicit HtmlBlockCollector(std::vector<std::string>& sources) : sources_(sources) {}

    void walk(const StmtList& statements) {
        for (const StmtPtr& statement : statements) walk(statement.get());
    }

private:
    void walk(const Stmt* statement) {
        if (statement != nullptr) statement->accept(*this);
    }
    void walk(const Expr* expression) {
        if (expression != nullptr) expression->accept(*this);
    }
    void walk(const std::vector<ExprPtr>& expressions) {
        for (const ExprPtr& expression : expressions) walk(expression.get());
    }

    Value visitLiteralExpr(const LiteralExpr&) override { return Value(); }
    Value visitVariableExpr(const VariableExpr&) override { return Value(); }
    Value visitAssignExpr(const AssignExpr& expr) override { return visit(expr.value); }
    Value visitUnaryExpr(const UnaryExpr& expr) override { return visit(expr.right); }
    Value visitBinaryExpr(const BinaryExpr& expr) override {
        walk(expr.left.get());
        return visit(expr.right);
    }
    Value visitGroupingExpr(const GroupingExpr& expr) override { return visit(expr.expression); }
    Value visitCallExpr(const CallExpr& expr) override {
        walk(expr.callee.get());
        walk(expr.arguments);
        return Value();
    }
    Value visitArrayExpr(const ArrayExpr& expr) override {
        walk(expr.elements);
        return Value();
    }
    Value visitObjectExpr(const ObjectExpr& expr) override {
        for (const auto& entry : expr.entries) walk(entry.second.get());
        return Value();
    }
    Value visitHtmlExpr(const HtmlExpr& expr) override {
        sources_.push_back(expr.source);
        return Value();
    }
    Value visitGetExpr(const GetExpr& expr) override { return visit(expr.object); }
    Value visitIndexExpr(const IndexExpr& expr) override {
        walk(expr.object.get());
        return visit(expr.index);
    }

    void visitExpressionStmt(const ExpressionStmt& stmt) override { walk(stmt.expression.get()); }
    void visitVarDeclStmt(const VarDeclStmt& stmt) override { walk(stmt.initializer.get()); }
    void visitBlockStmt(const BlockStmt& stmt) override { walk(stmt.statements); }
    void visitIfStmt(const IfStmt& stmt) override {
        walk(stmt.condition.get());
        walk(stmt.thenBranch.get());
        walk(stmt.elseBranch.get());
    }
    void visitLoopStmt(const LoopStmt& stmt) override {
        walk(stmt.initializer.get());
        walk(stmt.condition.get());
        walk(stmt.increment.get());
        walk(stmt.body.get());
    }
    void visitWhileStmt(const WhileStmt& stmt) override {
        walk(stmt.condition.get());
        walk(stmt.body.get());
    }
    void visitFuncDeclStmt(const FuncDeclStmt& stmt) override { walk(stmt.body->statements); }
    void visitRouteDeclStmt(const RouteDeclStmt& stmt) override {
        walk(stmt.path.get());
        walk(stmt.body->statements);
    }
    void visitComponentDeclStmt(const ComponentDeclStmt&) override {}
    void visitImportStmt(const ImportStmt& stmt) override { walk(stmt.path.get()); }
    void visitReturnStmt(const ReturnStmt& stmt) override { walk(stmt.value.get()); }
    void visitBreakStmt(const BreakStmt&) override {}
    void visitContinueStmt(const ContinueStmt&) override {}

    Value visit(const ExprPtr& expression) {
        walk(expression.get());
        return Value();
    }

    std::vector<std::string>& sources_;
};

} // namespace

RuntimeSession::RuntimeSession(std::istream& in, std::ostream& out, bool debugAst)
    : debugAst_(debugAst), in_(in), out_(out), interpreter_(out, in) {
    registerBuiltins(interpreter_);
    installImportLoader();
}

RuntimeSession::RuntimeSession(const RuntimeSession& image, OverImage)
    : debugAst_(image.debugAst_), in_(image.in_), out_(image.out_), image_(&image),
      interpreter_(Interpreter::ContextOf{image.interpreter_}) {
    installImportLoader();
}

void RuntimeSession::installImportLoader() {
    interpreter_.setImportLoader([this](const std::string& importPath, const SourceSpan& span) {
        importModule(importPath, span);
    });
}

bool RuntimeSession::hasImported(const std::string& key) const {
    return importedModules_.contains(key) || (image_ != nullptr && image_->hasImported(key));
}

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
    if (!name.empty()) sourceTexts_.insert_or_assign(name, text);
    Program program = parseProgram(name, text);
    if (!name.empty()) parsedPrograms_.insert_or_assign(name, program);
    execute(name, program);
}

void RuntimeSession::runCached(const std::string& name) {
    if (const Program* parsed = parsedProgram(name)) {
        execute(name, *parsed);
    } else if (const std::string* text = sourceText(name)) {
        loadSource(name, *text);
    } else {
        throw std::runtime_error("No cached source is available for: " + name);
    }
}

void RuntimeSession::restoreSourcePath() {
    interpreter_.setCurrentSourcePath(fileStack_.empty() ? std::string() : fileStack_.back());
}

void RuntimeSession::execute(const std::string& name, const Program& program) {
    if (debugAst_) out_ << dumpProgram(*program);
    programs_.push_back(program);
    if (!name.empty()) fileStack_.push_back(name);
    interpreter_.setCurrentSourcePath(name);
    try {
        interpreter_.interpret(*program);
    } catch (...) {
        if (!name.empty()) fileStack_.pop_back();
        restoreSourcePath();
        programs_.pop_back();
        throw;
    }
    if (!name.empty()) fileStack_.pop_back();
    restoreSourcePath();
}

void RuntimeSession::importModule(const std::string& importPath, const SourceSpan& span) {
    fs::path target;
    if (importPath.starts_with('@')) {
        const std::string_view package = std::string_view(importPath).substr(1);
        if (package.empty()) throw std::runtime_error("Package import path must not be empty.");
        const std::size_t slash = package.find('/');
        const std::string_view name = package.substr(0, slash);
        const std::string_view inner =
            slash == std::string_view::npos ? std::string_view() : package.substr(slash + 1);
        target = fs::current_path() / "packages" / name / (inner.empty() ? "main.hvx" : inner);
    } else {
        const fs::path base =
            fileStack_.empty() ? fs::current_path() : fs::path(fileStack_.back()).parent_path();
        target = base / importPath; // an absolute path replaces the base
    }
    const std::string key = normalizePath(target).string();
    if (hasImported(key)) return; // ran already, or is running
    importedModules_.insert(key);
    try {
        if (parsedProgram(key) != nullptr) {
            runCached(key);
        } else {
            loadSource(key, readFileText(key));
        }
    } catch (const std::exception&) {
        importedModules_.erase(key);
        throw;
    } catch (...) {
        importedModules_.erase(key);
        throw RuntimeError("Import failed for '" + key + "'.", span);
    }
}

std::vector<std::string> RuntimeSession::htmlBlockSources() const {
    std::vector<std::string> sources;
    HtmlBlockCollector collector(sources);
    for (const Program& program : programs_) collector.walk(*program);
    sortUnique(sources);
    return sources;
}

} // namespace halvix
