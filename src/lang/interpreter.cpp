#include "lang/interpreter.hpp"

#include "base/utf8.hpp"
#include "lang/compiler.hpp"
#include "lang/errors.hpp"
#include "lang/limits.hpp"

#include <stdexcept>

namespace halvix {
// globals_ is declared before environment_, so it is already set when environment_ copies it. The
// globals are tracked from the start because top-level functions capture them and are also stored
// in them, a cycle that reference counts alone would not free.
Interpreter::Interpreter(std::ostream& output, std::istream& input)
    : output_(output), input_(input), globals_(Environment::make()), environment_(globals_) {
    environments_.track(*globals_);
}

Interpreter::Interpreter(ContextOf context)
    : output_(context.image.output_), input_(context.image.input_),
      globals_(context.image.globals_), environment_(globals_), isContext_(true),
      templateRenderer_(context.image.templateRenderer_),
      inlineTemplateRenderer_(context.image.inlineTemplateRenderer_),
      markedMethods_(context.image.markedMethods_),
      currentSourcePath_(context.image.currentSourcePath_) {}

// Drops this interpreter's own references, then frees the cycles of scopes
// and closures that nothing else holds.
Interpreter::~Interpreter() {
    globals_.reset();
    environment_.reset();
    overlay_.clear();
    ownGlobals_.reset();
    clearCallValues();
    argumentPool_.clear();
    environments_.collectCycles();
}

// ---- running statements ----------------------------------------------------

void Interpreter::interpret(const StmtList& statements) { (void)interpretShowingLast(statements); }

// A source's top level runs in a frame over the global scope, also when an
// import runs it from inside a function.
Value Interpreter::interpretShowingLast(const StmtList& statements) {
    const std::unique_ptr<const CompiledFunction> topLevel = compileTopLevel(statements, true);
    return catchStrayJumps([&] {
        return runCompiledBody(*globals_, *topLevel,
                               statements.empty() ? SourceSpan{} : statements.front()->span);
    });
}

void Interpreter::throwStrayJump(bool isBreak, const SourceSpan& span) {
    throw RuntimeError(isBreak ? "break may only be used inside a loop."
                               : "continue may only be used inside a loop.",
                       span);
}

// Compiled code reads no current scope: its frame's is `environment`.
Value Interpreter::evaluateIn(const CompiledFunction& expression,
                              const EnvironmentPtr& environment) {
    return runCompiledBody(*environment, expression, SourceSpan{});
}

void Interpreter::requireImportLoader(const ImportStmt& stmt) const {
    if (!importLoader_) throw RuntimeError("Import loader is not configured.", stmt.keyword.span);
}

void Interpreter::importFrom(const ImportStmt& stmt, const Value& path) {
    if (!path.isString()) {
        throw RuntimeError("Import path must evaluate to a string.", stmt.path->span);
    }
    importLoader_(path.asString(), stmt.span);
}

// ---- variables ---------------------------------------------------------------

template <Interpreter::Access access>
Binding* Interpreter::seen(const Environment& scope, Binding& binding) {
    // A scope that is not frozen is changed directly. For a frozen one, the first write copies the
    // binding into the overlay under the shared binding's address, and later writes reuse that
    // copy. If the image has n = 1 and a context assigns 2, its reads of n then find 2 in the
    // overlay while the image keeps 1. The copy carries isConst, so assign still rejects
    // constants.
    if (!scope.isFrozen()) return &binding;
    if constexpr (access == Access::Write) {
        return &overlay_.try_emplace(&binding, binding).first->second;
    } else {
        if (overlay_.empty()) return &binding;
        const auto changed = overlay_.find(&binding);
        return changed == overlay_.end() ? &binding : &changed->second;
    }
}

template <Interpreter::Access access>
Binding* Interpreter::findFrom(const ResolvedName& where, const Token& name, Environment* from) {
    if (!where.resolved) return findByName<access>(name, from);
    for (const ResolvedName::Step& step : where.steps) {
        if (step.kind == ResolvedName::Kind::CallValue) {
            Binding& value = callValues_[step.slot];
            if (value.defined) return &value;
            continue;
        }
        Environment* scope = from;
        for (std::uint32_t hops = step.hops; hops > 0; --hops) scope = scope->enclosing();
        Binding& local = scope->slot(step.slot);
        if (local.defined) return seen<access>(*scope, local);
    }
    const std::uint32_t cached = where.global.slotIn(globals_->globalId());
    if (cached != SlotNames::kNone) {
        Binding& global = globals_->slot(cached);
        if (global.defined) return seen<access>(*globals_, global);
    }
    return findGlobal<access>(name, name.hash(), &where.global);
}

template Binding* Interpreter::findFrom<Interpreter::Access::Read>(const ResolvedName&,
                                                                   const Token&, Environment*);
template Binding* Interpreter::findFrom<Interpreter::Access::Write>(const ResolvedName&,
                                                                    const Token&, Environment*);

template <Interpreter::Access access>
Binding* Interpreter::findGlobal(const Token& name, std::size_t hash,
                                 const ResolvedName::GlobalCache* cache) {
    const std::uint32_t slot = globals_->findSlot(name.lexeme, hash);
    if (slot != SlotNames::kNone) {
        if (cache != nullptr) cache->remember(globals_->globalId(), slot);
        return seen<access>(*globals_, globals_->slot(slot));
    }
    // The context's own globals come last and are not cached, since the cache describes slots of
    // globals_. They belong to this context alone, so no overlay is needed.
    return ownGlobals_ ? ownGlobals_->findHere(name.lexeme, hash) : nullptr;
}

// Template expressions are not resolved: their names are found by walking
// the scopes the template renders in, up to the globals.
template <Interpreter::Access access>
Binding* Interpreter::findByName(const Token& name, Environment* from) {
    const std::size_t hash = name.hash();
    for (Environment* scope = from; scope != nullptr; scope = scope->enclosing()) {
        if (scope == globals_.get()) return findGlobal<access>(name, hash);
        if (scope->kind() == ScopeKind::Call) {
            const int callValue = callValueIndex(name.lexeme);
            if (callValue >= 0 && callValues_[callValue].defined) return &callValues_[callValue];
        }
        if (Binding* binding = scope->findHere(name.lexeme, hash)) {
            return seen<access>(*scope, *binding);
        }
    }
    return nullptr;
}

const Binding& Interpreter::lookedUp(const ResolvedName& where, const Token& name) {
    const Binding* found = find<Access::Read>(where, name);
    if (found == nullptr) return nilLiteralOr(name);
    return *found;
}

// `nil` and `null` are names first: only when nothing binds them, where
// reading them used to fail, do they stand for nil. Programs that declare
// them keep their own meaning.
const Binding& Interpreter::nilLiteralOr(const Token& name) {
    static const Binding kNil{};
    if (name.lexeme != "nil" && name.lexeme != "null") throwUndefinedVariable(name);
    return kNil;
}

// Past the size limit the variable keeps its text, as `s = s + piece` would.
void Interpreter::appendPiece(Value& text, const Value& piece, const Token& op) {
    std::string& own = text.ownString();
    const std::size_t before = own.size();
    if (piece.isString()) requireStringFits(before + piece.asString().size(), op.span);
    piece.appendTo(own);
    if (const std::size_t grown = own.size(); grown > kMaxStringBytes) {
        own.resize(before);
        requireStringFits(grown, op.span);
    }
}

// In a context the image's globals are frozen: a new global is the
// context's own, one the image has is already defined, and a library
// function the image has is replaced in the context's overlay.
void Interpreter::defineGlobal(const Token& name, Value value, bool isConst) {
    if (!globals_->isFrozen()) {
        globals_->define(name, std::move(value), isConst);
        return;
    }
    const bool replaces = globalRedeclaration_ == GlobalRedeclaration::Replaces;
    if (Binding* imaged = globals_->findHere(name.lexeme, name.hash())) {
        if (!replaces && !seen<Access::Read>(*globals_, *imaged)->replaceable) {
            throwAlreadyDefined(name.lexeme, name.span);
        }
        *seen<Access::Write>(*globals_, *imaged) = Binding{std::move(value), isConst, true};
        return;
    }
    Environment& own = ownGlobalScope();
    if (Binding* earlier = own.findHere(name.lexeme, name.hash()); earlier && replaces) {
        *earlier = Binding{std::move(value), isConst, true};
        return;
    }
    own.define(name, std::move(value), isConst);
}

Environment& Interpreter::ownGlobalScope() {
    if (!ownGlobals_) ownGlobals_ = Environment::make();
    return *ownGlobals_;
}

void Interpreter::declare(const Token& name, const Declaration& place, Value value, bool isConst,
                          Environment& scope) {
    if (place.slot == kGlobalSlot) {
        defineGlobal(name, std::move(value), isConst);
        return;
    }
    if (place.mayClashWithCallValue) rejectCallValueClash(name);
    scope.defineSlot(place.slot, std::move(value), isConst, name.span);
}

void Interpreter::rejectCallValueClash(const Token& name) const {
    const int index = callValueIndex(name.lexeme);
    if (index >= 0 && callValues_[static_cast<std::size_t>(index)].defined) {
        throwAlreadyDefined(name.lexeme, name.span);
    }
}

void Interpreter::setCallValue(std::size_t index, Value value) {
    Binding& binding = callValues_[index];
    // Nil means unset: lookups skip the binding and a script may declare the name itself. A set
    // value is constant, so assigning to it from a script fails.
    binding.defined = !value.isNil();
    binding.isConst = true;
    binding.value = std::move(value);
}

void Interpreter::freeze() {
    // A context is refused because its globals_ are the image's. freezeAll covers the scopes in
    // the registry: the globals and those captured by functions.
    if (isContext_ || frozen_) return;
    environments_.freezeAll();
    frozen_ = true;
}

void Interpreter::defineGlobal(std::string name, Value value, bool isConst,
                               Replaceable replaceable) {
    const std::size_t hash = keyedHash(name);
    // A context's host globals (a test file's) are its own, as its script's are.
    Environment& scope = globals_->isFrozen() ? ownGlobalScope() : *globals_;
    scope.define(name, std::move(value), isConst);
    scope.findHere(name, hash)->replaceable = replaceable == Replaceable::Yes;
}

void Interpreter::defineNative(std::string name, std::optional<std::size_t> arity,
                               NativeImplementation implementation, Replaceable replaceable) {
    auto function = makeRef<NativeFunction>(name, arity, std::move(implementation));
    defineGlobal(std::move(name), Value(std::move(function)), true, replaceable);
}

// Contexts hold the list the image had when they were made, so it is
// replaced, not changed.
void Interpreter::defineMarkedMethod(MarkedMethod method) {
    auto methods = markedMethods_ ? std::make_shared<std::vector<MarkedMethod>>(*markedMethods_)
                                  : std::make_shared<std::vector<MarkedMethod>>();
    methods->push_back(std::move(method));
    markedMethods_ = std::move(methods);
}

// ---- time budget -------------------------------------------------------------

void Interpreter::setTimeBudget(std::int64_t seconds) {
    setTimeBudget(std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void Interpreter::setTimeBudget(std::chrono::milliseconds budget) {
    budget_ = budget;
    deadline_.reset();
    if (budget.count() > 0) deadline_ = std::chrono::steady_clock::now() + budget;
    stepsToClockCheck_ = kStepsPerClockCheck;
}

void Interpreter::checkTimeBudget(const SourceSpan& span) {
    stepsToClockCheck_ = kStepsPerClockCheck;
    if (stopFlag_ != nullptr && stopFlag_->load()) throw UncatchableError("Interrupted.", span);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        const std::int64_t millis = budget_.count();
        throw UncatchableError("Request timed out after " +
                                   (millis % 1000 == 0 ? std::to_string(millis / 1000) + " s."
                                                       : std::to_string(millis) + " ms."),
                               span);
    }
}

// ---- hooks ---------------------------------------------------------------------

std::string Interpreter::renderTemplate(const std::string& path, const Value& data,
                                        const SourceSpan& span) {
    if (!templateRenderer_) throw RuntimeError("Template renderer is not configured.", span);
    try {
        return templateRenderer_(*this, path, data, span);
    } catch (const HalvixError&) {
        throw;
    } catch (const HttpError&) {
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
    } catch (const HttpError&) {
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what(), span);
    }
}

void Interpreter::clearCallValues() {
    for (std::size_t i = 0; i < callValues_.size(); ++i) setCallValue(i, Value());
}

namespace {

std::size_t callValueSlot(std::string_view name) {
    const int index = callValueIndex(name);
    // An unknown name is a mistake in host code, so it is reported as invalid_argument and not as
    // a script's RuntimeError.
    if (index < 0) throw std::invalid_argument("Not a call value: " + std::string(name));
    return static_cast<std::size_t>(index);
}

} // namespace

void Interpreter::setCallValue(std::string_view name, Value value) {
    Binding& binding = callValues_[callValueSlot(name)];
    binding.defined = !value.isNil();
    binding.isConst = true;
    binding.value = std::move(value);
}

const Value& Interpreter::callValue(std::string_view name) const {
    // The reference is to the slot itself, so a later setCallValue or clearCallValues changes what
    // the caller sees; copy the value to keep it.
    return callValues_[callValueSlot(name)].value;
}

} // namespace halvix
