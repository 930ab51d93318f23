#include "lang/interpreter.hpp"

#include "lang/errors.hpp"
#include "lang/node_kind.hpp"
#include "runtime/builtins.hpp"

namespace halvix {
namespace {

// A block gets a scope of its own only when something in it can define a
// name there; otherwise running it in the current scope is indistinguishable
// and saves an allocation per execution.
bool definesNames(const StmtList& statements) {
    for (const StmtPtr& statement : statements) {
        const StmtKind kind = kindOf(*statement);
        if (kind == StmtKind::VarDecl || kind == StmtKind::FuncDecl || kind == StmtKind::Import) {
            return true;
        }
    }
    return false;
}

// The loop initializer `i = 0` declares i in the loop's scope when no scope
// defines it yet.
const AssignExpr* bareAssignment(const Stmt& initializer) {
    if (kindOf(initializer) != StmtKind::Expression) return nullptr;
    const Expr& expr = *static_cast<const ExpressionStmt&>(initializer).expression;
    return kindOf(expr) == ExprKind::Assign ? &static_cast<const AssignExpr&>(expr) : nullptr;
}

} // namespace

// Makes `environment` current for its lifetime; restores the previous scope
// also when an error or a signal passes through.
class Interpreter::ScopeGuard {
public:
    ScopeGuard(Interpreter& interpreter, EnvironmentPtr environment)
        : interpreter_(interpreter),
          previous_(std::exchange(interpreter.environment_, std::move(environment))) {}
    ~ScopeGuard() { interpreter_.environment_ = std::move(previous_); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    Interpreter& interpreter_;
    EnvironmentPtr previous_;
};

Interpreter::Interpreter(std::ostream& output, std::istream& input)
    : output_(output), input_(input), globals_(environments_.create(nullptr)),
      environment_(globals_) {
    registerBuiltins(*this);
}

// Drops this interpreter's own references, then frees the cycles of scopes
// and closures that nothing else holds.
Interpreter::~Interpreter() {
    globals_.reset();
    environment_.reset();
    routes_ = RouteTable();
    clearRequestValues();
    pendingReturn_.value = Value();
    argumentPool_.clear();
    environments_.collectCycles();
}

// ---- running statements ----------------------------------------------------

void Interpreter::interpret(const StmtList& statements) {
    for (const StmtPtr& statement : statements) {
        catchStrayJumps([&] { execute(*statement); });
        if (flow_ != Flow::Normal) throwPendingJumpAsError();
    }
}

void Interpreter::throwStrayJump(bool isBreak, const SourceSpan& span) {
    throw RuntimeError(isBreak ? "break may only be used inside a loop."
                               : "continue may only be used inside a loop.",
                       span);
}

void Interpreter::throwPendingJumpAsError() {
    const Flow flow = std::exchange(flow_, Flow::Normal);
    const SourceSpan span = pendingReturn_.span;
    pendingReturn_.value = Value();
    if (flow == Flow::Return) {
        throw RuntimeError("return may only be used inside a function or route.", span);
    }
    throwStrayJump(flow == Flow::Break, span);
}

void Interpreter::runStatements(const StmtList& statements) {
    for (const StmtPtr& statement : statements) {
        execute(*statement);
        if (flow_ != Flow::Normal) return;
    }
}

void Interpreter::executeBlock(const StmtList& statements, EnvironmentPtr environment) {
    const ScopeGuard scope(*this, std::move(environment));
    runStatements(statements);
}

Value Interpreter::evaluateIn(const Expr& expression, EnvironmentPtr environment) {
    const ScopeGuard scope(*this, std::move(environment));
    return evaluate(expression);
}

Value Interpreter::takeReturnValue() {
    switch (std::exchange(flow_, Flow::Normal)) {
    case Flow::Normal: return Value();
    case Flow::Return: return std::exchange(pendingReturn_.value, Value());
    case Flow::Break: throw BreakSignal{pendingReturn_.span};
    case Flow::Continue: throw ContinueSignal{pendingReturn_.span};
    }
    return Value();
}

bool Interpreter::runLoopBody(const Stmt& body) {
    try {
        execute(body);
    } catch (const BreakSignal&) {
        return true;
    } catch (const ContinueSignal&) {
        return false;
    }
    switch (flow_) {
    case Flow::Normal: return false;
    case Flow::Continue: flow_ = Flow::Normal; return false;
    case Flow::Break: flow_ = Flow::Normal; return true;
    case Flow::Return: return true;
    }
    return true;
}

void Interpreter::visitExpressionStmt(const ExpressionStmt& stmt) { evaluate(*stmt.expression); }

void Interpreter::visitVarDeclStmt(const VarDeclStmt& stmt) {
    Value value = stmt.initializer ? evaluate(*stmt.initializer) : Value();
    environment_->define(stmt.name, std::move(value), stmt.isConst);
}

void Interpreter::visitBlockStmt(const BlockStmt& stmt) {
    if (definesNames(stmt.statements)) {
        executeBlock(stmt.statements, makeEnvironment(environment_));
    } else {
        runStatements(stmt.statements);
    }
}

void Interpreter::visitIfStmt(const IfStmt& stmt) {
    if (evaluate(*stmt.condition).isTruthy()) {
        execute(*stmt.thenBranch);
    } else if (stmt.elseBranch) {
        execute(*stmt.elseBranch);
    }
}

void Interpreter::visitWhileStmt(const WhileStmt& stmt) {
    while (evaluate(*stmt.condition).isTruthy()) {
        step(stmt.span);
        if (runLoopBody(*stmt.body)) return;
    }
}

void Interpreter::visitLoopStmt(const LoopStmt& stmt) {
    const ScopeGuard scope(*this, makeEnvironment(environment_));
    if (stmt.initializer) {
        const AssignExpr* assignment = bareAssignment(*stmt.initializer);
        if (assignment != nullptr && !environment_->isDefined(assignment->name.lexeme)) {
            environment_->define(assignment->name.lexeme, Value(), false);
        }
        execute(*stmt.initializer);
    }
    for (;;) {
        if (stmt.condition && !evaluate(*stmt.condition).isTruthy()) return;
        step(stmt.span);
        if (runLoopBody(*stmt.body)) return;
        if (stmt.increment) evaluate(*stmt.increment);
    }
}

void Interpreter::visitFuncDeclStmt(const FuncDeclStmt& stmt) {
    environment_->define(stmt.name, Value(std::make_shared<HalvixFunction>(stmt, environment_)),
                         true);
}

void Interpreter::visitImportStmt(const ImportStmt& stmt) {
    if (!importLoader_) throw RuntimeError("Import loader is not configured.", stmt.keyword.span);
    const Value path = evaluate(*stmt.path);
    if (!path.isString()) {
        throw RuntimeError("Import path must evaluate to a string.", stmt.path->span);
    }
    importLoader_(path.asString(), stmt.span);
}

void Interpreter::visitReturnStmt(const ReturnStmt& stmt) {
    pendingReturn_.value = stmt.value ? evaluate(*stmt.value) : Value();
    pendingReturn_.span = stmt.keyword.span;
    flow_ = Flow::Return;
}

void Interpreter::visitBreakStmt(const BreakStmt& stmt) {
    pendingReturn_.span = stmt.keyword.span;
    flow_ = Flow::Break;
}

void Interpreter::visitContinueStmt(const ContinueStmt& stmt) {
    pendingReturn_.span = stmt.keyword.span;
    flow_ = Flow::Continue;
}

// ---- functions -------------------------------------------------------------

Value HalvixFunction::call(Interpreter& interpreter, const std::vector<Value>& arguments,
                           const SourceSpan& callSite) {
    interpreter.step(callSite);
    EnvironmentPtr scope = interpreter.makeEnvironment(closure_);
    interpreter.bindRequestValues(*scope);
    const std::vector<Token>& params = declaration_->params;
    for (std::size_t i = 0; i < params.size(); ++i) scope->define(params[i], arguments[i], false);
    interpreter.executeBlock(declaration_->body->statements, std::move(scope));
    return interpreter.takeReturnValue();
}

void Interpreter::bindRequestValues(Environment& scope) const {
    if (!currentRequest_.isNil()) scope.define("request", currentRequest_, true);
    if (!currentParams_.isNil()) scope.define("params", currentParams_, true);
    if (!currentSession_.isNil()) scope.define("session", currentSession_, true);
}

void Interpreter::defineGlobal(std::string name, Value value, bool isConst) {
    globals_->define(std::move(name), std::move(value), isConst);
}

void Interpreter::defineNative(std::string name, std::optional<std::size_t> arity,
                               NativeImplementation implementation) {
    auto function = std::make_shared<NativeFunction>(name, arity, std::move(implementation));
    globals_->define(std::move(name), Value(std::move(function)), true);
}

// ---- time budget -------------------------------------------------------------

void Interpreter::setTimeBudget(std::int64_t seconds) {
    budgetSeconds_ = seconds;
    deadline_.reset();
    if (seconds > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    stepsToClockCheck_ = kStepsPerClockCheck;
}

void Interpreter::checkTimeBudget(const SourceSpan& span) {
    stepsToClockCheck_ = kStepsPerClockCheck;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        throw RuntimeError("Request timed out after " + std::to_string(budgetSeconds_) + " s.",
                           span);
    }
}

// ---- hooks and request state -----------------------------------------------

std::string Interpreter::renderTemplate(const std::string& path, const Value& data,
                                        const SourceSpan& span) {
    if (!templateRenderer_) throw RuntimeError("Template renderer is not configured.", span);
    try {
        return templateRenderer_(*this, path, data, span);
    } catch (const HalvixError&) {
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what(), span);
    }
}

std::string Interpreter::renderInlineTemplate(const std::string& source, const SourceSpan& span,
                                              const SourceSpan& origin) {
    if (!inlineTemplateRenderer_) {
        throw RuntimeError("Inline template renderer is not configured.", span);
    }
    try {
        return inlineTemplateRenderer_(*this, source, span);
    } catch (HalvixError& error) {
        error.relocate(origin);
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what(), span);
    }
}

void Interpreter::clearRequestValues() {
    currentRequest_ = Value();
    currentParams_ = Value();
    currentSession_ = Value();
}

void Interpreter::addResponseHeader(std::string name, std::string value) {
    responseHeaders_.emplace_back(std::move(name), std::move(value));
}

ResponseHeaders Interpreter::takeResponseHeaders() { return std::exchange(responseHeaders_, {}); }

} // namespace halvix
