#pragma once

#include "lang/ast.hpp"
#include "lang/declarations.hpp"
#include "lang/environment.hpp"
#include "lang/limits.hpp"
#include "lang/value.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvix {

class HalvixError;
class Interpreter;

// A function declared in script source.
class HalvixFunction final : public Callable {
public:
    // `declaration` lives in a program that its owner keeps alive.
    HalvixFunction(const FuncDeclStmt& declaration, EnvironmentPtr closure)
        : Callable(this), declaration_(&declaration), closure_(std::move(closure)) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override {
        return declaration_->params.size();
    }
    Value call(Interpreter& interpreter, const std::vector<Value>& arguments,
               const SourceSpan& callSite) override;
    [[nodiscard]] std::string toString() const override {
        return "<func " + declaration_->name.lexeme + ">";
    }

    [[nodiscard]] const FuncDeclStmt& declaration() const { return *declaration_; }
    [[nodiscard]] const EnvironmentPtr& closure() const { return closure_; }

private:
    const FuncDeclStmt* declaration_;
    EnvironmentPtr closure_;
};

// The state a host keeps for one run of scripts (a web request's, say),
// which its natives reach through the interpreter they are called with.
class HostState {
public:
    virtual ~HostState() = default;
};

// Time a run of scripts spends in the host's own work, which the host
// reports beside the run's total (a web request's Server-Timing header).
struct RunTimings {
    std::uint64_t templateMicros = 0;
    std::uint64_t databaseMicros = 0;
};

// Runs compiled programs (lang/compiler.hpp) on the virtual machine
// (lang/vm.cpp), with the globals, the host's hooks and call values, and
// the time budget. Not thread-safe, with one exception: once
// frozen, an interpreter is a program image that any number of threads run
// at once, each through a context of its own (an Interpreter made from the
// image). A context shares the image's scopes; the variables it assigns or
// defines there go to its own overlay, so no other context sees them.
// Making one costs the same whatever the image holds. Route and component
// statements declare to the host's Declarations, which a context gets from
// its owner.
class Interpreter final {
public:
    using ImportLoader = std::function<void(const std::string& path, const SourceSpan& span)>;
    using TemplateRenderer = std::function<std::string(Interpreter&, const std::string& path,
                                                       const Value& data, const SourceSpan& span)>;
    using InlineTemplateRenderer =
        std::function<std::string(Interpreter&, const std::string& source, const SourceSpan& span)>;
    // A method a host gives the objects it marks: `object.name()` on an
    // object whose member `marker` is true is `read(its members, the span of
    // name)`, whatever member of that name the object has. Called with
    // arguments it fails with `argumentsRefusal` at the closing parenthesis,
    // before they are evaluated.
    struct MarkedMethod {
        std::string marker;
        std::string name;
        std::string argumentsRefusal;
        std::function<Value(const Object& members, const SourceSpan& name)> read;
    };
    struct ContextOf {
        const Interpreter& image; // frozen, and outliving the context
    };

    Interpreter(std::ostream& output, std::istream& input);
    // A context over a frozen image: its streams, template hooks and
    // source path too.
    explicit Interpreter(ContextOf context);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    ~Interpreter();

    // Runs top-level statements. A return, break or continue reaching this
    // level is an error; the first error ends the run.
    void interpret(const StmtList& statements);
    // The same, giving the value of the last statement when it is an
    // expression other than an assignment, nil otherwise: what a console
    // shows of a line.
    Value interpretShowingLast(const StmtList& statements);
    // The value of an expression compiled by compileExpression, its names
    // found from `environment` (a template's scope) outward.
    Value evaluateIn(const CompiledFunction& expression, const EnvironmentPtr& environment);

    // A replaceable global belongs to a library: a program's own global of
    // the same name replaces it instead of clashing with it.
    enum class Replaceable : bool { No, Yes };
    void defineGlobal(std::string name, Value value, bool isConst,
                      Replaceable replaceable = Replaceable::No);
    // In a console each line may declare again what an earlier one
    // declared, as users of other interactive prompts expect: with
    // Replaces, a top-level declaration of a context replaces the binding
    // of its name instead of failing as already defined.
    enum class GlobalRedeclaration : bool { Fails, Replaces };
    void setGlobalRedeclaration(GlobalRedeclaration rule) { globalRedeclaration_ = rule; }
    void defineNative(std::string name, std::optional<std::size_t> arity,
                      NativeImplementation implementation,
                      Replaceable replaceable = Replaceable::No);

    [[nodiscard]] const EnvironmentPtr& globals() const { return globals_; }
    // While compiled code calls the host, its frame's variables are made a
    // chain of scopes here, found by name.
    [[nodiscard]] const EnvironmentPtr& currentEnvironment() const;
    [[nodiscard]] std::ostream& output() const { return output_; }
    [[nodiscard]] std::istream& input() const { return input_; }

    void setImportLoader(ImportLoader loader) { importLoader_ = std::move(loader); }
    void setTemplateRenderer(TemplateRenderer renderer) { templateRenderer_ = std::move(renderer); }
    void setInlineTemplateRenderer(InlineTemplateRenderer renderer) {
        inlineTemplateRenderer_ = std::move(renderer);
    }
    // On an image before it is frozen; its contexts share what it has.
    void defineMarkedMethod(MarkedMethod method);
    // A template that cannot be found or built fails at `span` (the view()
    // call) as a RuntimeError; errors inside it keep their own place.
    std::string renderTemplate(const std::string& path, const Value& data, const SourceSpan& span);
    // An html block at `span` whose text begins at `origin`: its errors are
    // placed in the file that holds it.
    std::string renderInlineTemplate(const std::string& source, const SourceSpan& span,
                                     const SourceSpan& origin);

    // The call values, by one of kCallValueNames: bound as constants in
    // every function and route scope while they are not nil.
    void setCallValue(std::string_view name, Value value);
    [[nodiscard]] const Value& callValue(std::string_view name) const;
    void clearCallValues();
    // What the host keeps for the run in progress; natives it registered
    // find it here. Null when none is set.
    void setHostState(HostState* state) { hostState_ = state; }
    [[nodiscard]] HostState* hostState() const { return hostState_; }
    // Counted by the natives that do the work; a context starts at zero.
    [[nodiscard]] RunTimings& timings() { return timings_; }
    void setCurrentSourcePath(std::string path) { currentSourcePath_ = std::move(path); }
    [[nodiscard]] const std::string& currentSourcePath() const { return currentSourcePath_; }

    // Where route and component statements declare; without it they fail.
    void setDeclarations(Declarations* declarations) { declarations_ = declarations; }
    // The component of that name, or null.
    [[nodiscard]] const Component* findComponent(const std::string& name) const;
    // Runs a route: its middleware, then its body, in a scope over the
    // scope it captured. A language error in the body becomes the route's
    // report (RouteError).
    Value runRoute(const RouteHandler& handler);
    // Runs a test's body in a scope over the scope it captured; its errors
    // go on as they are.
    void runTest(const TestCase& test);

    // Makes this interpreter a program image: its scopes no longer change,
    // and contexts may be made from it.
    void freeze();

    // A time budget for what runs from now: past it, the next loop step or
    // call fails with the RuntimeError "Request timed out after <seconds>
    // s.". 0 seconds: no budget.
    void setTimeBudget(std::int64_t seconds);
    // The same below a second, for tools that run many small programs (the
    // fuzz targets); its message names milliseconds ("after 50 ms.").
    void setTimeBudget(std::chrono::milliseconds budget);
    // Once `flag` is set (by a signal handler), the next clock check fails
    // with the uncatchable "Interrupted."; null: never. The flag must
    // outlive the runs it may stop.
    void setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }
    // Counts a loop step or a call (loops in templates too); the clock is
    // read only every kStepsPerClockCheck steps.
    void step(const SourceSpan& span) {
        if (--stepsToClockCheck_ == 0) checkTimeBudget(span);
    }

    // A new dynamic scope under `enclosing`, which it holds; this
    // interpreter's cycle collector tracks a scope once a function or route
    // captures it.
    [[nodiscard]] EnvironmentPtr makeEnvironment(EnvironmentPtr enclosing) {
        return Environment::make(std::move(enclosing));
    }
    [[nodiscard]] std::size_t trackedEnvironmentCount() const { return environments_.size(); }

private:
    friend class HalvixFunction;
    friend class VirtualMachine;
    friend class CompiledCaller;
    friend class NoCompiledCaller;
    class ScopeGuard;
    class ArgumentBuffer;

    // Runs a compiled function with its arguments, in frames on this
    // thread's value stack (lang/vm.cpp).
    Value runCompiled(HalvixFunction& function, std::vector<Value>& arguments,
                      const SourceSpan& callSite);
    // Runs a compiled body with no arguments in a frame over `closure`: a
    // top level, a route's or a test's. A return at the top level fails
    // here, as one outside a function.
    Value runCompiledBody(Environment& closure, const CompiledFunction& code,
                          const SourceSpan& span);
    Value readNamePath(Environment& scope, const CompiledFunction& code);
    // An array, string or object at `index`, as `object[index]` reads it.
    Value indexed(const Value& object, const Value& index, const SourceSpan& at);

    static void appendPiece(Value& text, const Value& piece, const Token& op);
    // A binary operator other than && and || on two operands.
    [[nodiscard]] static Value combined(const Value& left, const Value& right, const Token& op);
    // The steps of an element assignment on the value of its variable;
    // `keys` holds each step's evaluated index.
    // `op=` reads the part first (a computed member gives its value).
    Value readPart(Value& variable, const ElementAssignExpr& expr, const Value* keys);
    // Stores `value` as the part and gives it; a plain `=` adds a missing
    // last member (or `[]` appends).
    static Value& storePart(Value& variable, const ElementAssignExpr& expr, const Value* keys,
                            Value value);
    // The part at the end of `path`, each container on the way made the
    // variable's own. When `adding`, a missing last member is added.
    static Value& ownedPartOf(Value& variable, const std::vector<PlaceStep>& path,
                              const Value* keys, bool adding);

    // What `throw value` raises: an error a catch block takes with the value.
    [[noreturn]] static void throwValue(Value thrown, const SourceSpan& span);
    // What a catch block's name holds for a caught error.
    [[nodiscard]] Value caughtError(const HalvixError& error) const;
    // A member's value: a computed member is called for it.
    Value readMember(const Value& member, const SourceSpan& span);
    // The host's method for `object.name()`, or null.
    [[nodiscard]] const MarkedMethod* markedMethodOf(const Value& object,
                                                     const std::string& name) const;
    Value callMarkedMethod(const MarkedMethod& method, const Value& object, const CallExpr& expr,
                           const SourceSpan& name);
    // Runs `body`; a break or continue thrown out of a function call with no
    // loop running to catch it becomes its "may only be used" error.
    template <typename Body>
    static auto catchStrayJumps(Body&& body) {
        try {
            return body();
        } catch (const BreakSignal& signal) {
            throwStrayJump(true, signal.span);
        } catch (const ContinueSignal& signal) {
            throwStrayJump(false, signal.span);
        }
    }
    [[noreturn]] static void throwStrayJump(bool isBreak, const SourceSpan& span);

    // Variables. `find` gives the binding a reference names, or null when
    // nothing binds it; `binding` throws "Undefined variable" instead. A
    // binding of a frozen scope is read through the overlay, and written
    // there (Access::Write).
    enum class Access : std::uint8_t { Read, Write };
    template <Access access>
    [[nodiscard]] Binding* find(const ResolvedName& where, const Token& name) {
        return findFrom<access>(where, name, environment_.get());
    }
    // The same with the steps counted from `scope`.
    template <Access access>
    [[nodiscard]] Binding* findFrom(const ResolvedName& where, const Token& name,
                                    Environment* scope);
    template <Access access>
    [[nodiscard]] Binding* findByName(const Token& name, Environment* from);
    template <Access access>
    [[nodiscard]] Binding* findGlobal(const Token& name, std::size_t hash,
                                      const ResolvedName::GlobalCache* cache = nullptr);
    template <Access access>
    [[nodiscard]] Binding* seen(const Environment& scope, Binding& binding);
    void defineGlobal(const Token& name, Value value, bool isConst);
    // ownGlobals_, made on first use.
    Environment& ownGlobalScope();
    [[nodiscard]] const Binding& binding(const ResolvedName& where, const Token& name) {
        if (const Binding* found = direct(where, environment_.get())) return *found;
        return lookedUp(where, name);
    }
    // The common cases of a read, kept inline: the innermost step from
    // `from`, or the cached global slot of a name without steps, is a
    // defined binding that no overlay can hide. Null sends the read through
    // the full lookup.
    [[nodiscard]] const Binding* direct(const ResolvedName& where, const Environment* from) const {
        const Environment* scope = globals_.get();
        std::uint32_t slot = 0;
        if (where.steps.empty()) {
            slot = where.global.slotIn(scope->globalId());
            if (slot == SlotNames::kNone) return nullptr;
        } else {
            const ResolvedName::Step& step = where.steps.front();
            if (step.kind != ResolvedName::Kind::Local) return nullptr;
            scope = from;
            for (std::uint32_t hops = step.hops; hops > 0; --hops) scope = scope->enclosing();
            slot = step.slot;
        }
        const Binding& binding = scope->slot(slot);
        return binding.defined && (!scope->isFrozen() || overlay_.empty()) ? &binding : nullptr;
    }
    [[nodiscard]] const Binding& lookedUp(const ResolvedName& where, const Token& name);
    [[nodiscard]] static const Binding& nilLiteralOr(const Token& name);
    // Declares in `scope`, or as a global.
    void declare(const Token& name, const Declaration& place, Value value, bool isConst,
                 Environment& scope);
    // A declaration at the top of a call scope named like a call value that
    // is set: the already-defined error.
    void rejectCallValueClash(const Token& name) const;
    void setCallValue(std::size_t index, Value value);
    void checkTimeBudget(const SourceSpan& span);
    // The scope of a call, block or loop run: it borrows `enclosing`, which
    // outlives the run.
    [[nodiscard]] static EnvironmentPtr makeScope(Environment& enclosing, const ScopeShape& shape) {
        return Environment::borrowing(enclosing, shape);
    }
    [[nodiscard]] Declarations& requireDeclarations(const SourceSpan& span) const;
    // Runs in the route's scope.
    std::optional<Value> runMiddleware(const RouteHandler& handler);
    Value runRouteBody(const RouteHandler& handler);
    Value runBody(const CompiledFunction& body, Environment& closure, const SourceSpan& span);
    // What route, test and component statements do, in `scope`.
    void declareRoute(const RouteDeclStmt& stmt, const Value& path, Environment& scope);
    void declareTest(const TestDeclStmt& stmt, Environment& scope);
    void declareComponent(const ComponentDeclStmt& stmt);
    void requireImportLoader(const ImportStmt& stmt) const;
    void importFrom(const ImportStmt& stmt, const Value& path);

    // First, so it outlives every scope the other members hold.
    EnvironmentRegistry environments_;
    std::ostream& output_;
    std::istream& input_;
    EnvironmentPtr globals_;
    EnvironmentPtr environment_;
    Declarations* declarations_ = nullptr;
    bool frozen_ = false;
    bool isContext_ = false;
    GlobalRedeclaration globalRedeclaration_ = GlobalRedeclaration::Fails;
    // Bindings of frozen scopes as this context changed them.
    std::unordered_map<const Binding*, Binding> overlay_;
    // Globals this context defined that the image does not have.
    EnvironmentPtr ownGlobals_;
    ImportLoader importLoader_;
    TemplateRenderer templateRenderer_;
    InlineTemplateRenderer inlineTemplateRenderer_;
    // Null while the host defines none, so a member call pays one test.
    std::shared_ptr<const std::vector<MarkedMethod>> markedMethods_;
    std::array<Binding, kCallValueNames.size()> callValues_;
    HostState* hostState_ = nullptr;
    RunTimings timings_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds budget_{0};
    const std::atomic<bool>* stopFlag_ = nullptr;
    unsigned stepsToClockCheck_ = kStepsPerClockCheck;
    std::string currentSourcePath_;

    // Argument lists reused by nested calls, one per call depth; held by
    // pointer so a deeper call growing the pool leaves them in place.
    std::vector<std::unique_ptr<std::vector<Value>>> argumentPool_;
    std::size_t callDepth_ = 0;
    // The frame of compiled code calling the host, as an index into this
    // thread's frames, or kNoCompiledCaller; and its scopes once made.
    static constexpr std::size_t kNoCompiledCaller = static_cast<std::size_t>(-1);
    std::size_t compiledCaller_ = kNoCompiledCaller;
    mutable EnvironmentPtr compiledCallerScope_;
};

// Makes `environment` current for its lifetime; restores the previous scope
// also when an error or a signal passes through.
// Code run in it is no compiled frame's either.
class Interpreter::ScopeGuard {
public:
    ScopeGuard(Interpreter& interpreter, EnvironmentPtr environment)
        : interpreter_(interpreter),
          previous_(std::exchange(interpreter.environment_, std::move(environment))),
          previousCaller_(std::exchange(interpreter.compiledCaller_, kNoCompiledCaller)) {}
    ~ScopeGuard() {
        interpreter_.environment_ = std::move(previous_);
        interpreter_.compiledCaller_ = previousCaller_;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    Interpreter& interpreter_;
    EnvironmentPtr previous_;
    std::size_t previousCaller_;
};

// Hands each call depth its own reusable argument list, so a call does not
// allocate one.
class Interpreter::ArgumentBuffer {
public:
    explicit ArgumentBuffer(Interpreter& interpreter) : interpreter_(interpreter) {
        if (interpreter.callDepth_ == interpreter.argumentPool_.size()) {
            interpreter.argumentPool_.push_back(std::make_unique<std::vector<Value>>());
        }
        values_ = interpreter.argumentPool_[interpreter.callDepth_++].get();
    }
    ~ArgumentBuffer() {
        values_->clear();
        --interpreter_.callDepth_;
    }
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;

    std::vector<Value>& values() { return *values_; }

private:
    Interpreter& interpreter_;
    std::vector<Value>* values_;
};

} // namespace halvix
