#pragma once

#include "base/small_vector.hpp"
#include "lang/scope_shape.hpp"
#include "lang/value.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix {

// One variable. A slot of a resolved scope exists before its declaration
// runs; until then it is undefined, and lookups go past it.
struct Binding {
    Value value;
    bool isConst = false;
    bool defined = false;
    // A standard library function: a program's own declaration of the name
    // replaces it, so adding one never breaks a program that chose the name.
    bool replaceable = false;
};

class Environment;
class EnvironmentRegistry;

// The errors of variables, wherever they are looked up.
[[noreturn]] void throwUndefinedVariable(const Token& name);
[[noreturn]] void throwAlreadyDefined(const std::string& name, const SourceSpan& span);
[[noreturn]] void throwConstantReassigned(const Token& name);

// A counted reference to a scope. The count is a plain integer while one
// thread owns the scope, and is changed atomically once the scope is frozen
// into a program image that threads share.
class EnvironmentPtr {
public:
    EnvironmentPtr() noexcept = default;
    EnvironmentPtr(std::nullptr_t) noexcept {} // NOLINT: converts like a pointer
    // Counts one more reference to `scope`.
    explicit EnvironmentPtr(Environment* scope) noexcept : scope_(scope) { retain(scope_); }
    EnvironmentPtr(const EnvironmentPtr& other) noexcept : EnvironmentPtr(other.scope_) {}
    EnvironmentPtr(EnvironmentPtr&& other) noexcept
        : scope_(std::exchange(other.scope_, nullptr)) {}
    EnvironmentPtr& operator=(EnvironmentPtr other) noexcept {
        std::swap(scope_, other.scope_);
        return *this;
    }
    ~EnvironmentPtr() { release(scope_); }

    [[nodiscard]] Environment* get() const noexcept { return scope_; }
    Environment* operator->() const noexcept { return scope_; }
    Environment& operator*() const noexcept { return *scope_; }
    explicit operator bool() const noexcept { return scope_ != nullptr; }
    friend bool operator==(const EnvironmentPtr& a, const EnvironmentPtr& b) {
        return a.scope_ == b.scope_;
    }
    void reset() noexcept { release(std::exchange(scope_, nullptr)); }
    [[nodiscard]] long use_count() const noexcept;

    static void retain(Environment* scope) noexcept;
    static void release(Environment* scope) noexcept;

private:
    // Frees a scope whose last reference went.
    static void destroy(Environment* scope) noexcept;

    Environment* scope_ = nullptr;
};

// One scope of variables, chained to its parent. Counted references keep
// it alive: closures and route handlers hold the scopes they captured. A
// scope made by an interpreter is tracked by that interpreter's registry
// once captured, and its cycle collector frees scopes that only closures
// inside them keep alive.
//
// A scope made for a call, a block or a loop borrows its parent, which
// outlives the run: it counts its parent only once it is captured itself
// (see holdEnclosing), so a call costs no reference count on the function's
// scope, which threads may share.
//
// A scope made for resolved code has the slots of its shape, reached by
// index; host code and templates add names to a scope as they define them.
// Both are also found by name.
class Environment {
public:
    using Slots = SmallVector<Binding, 4>;

    // A scope with an undefined slot per name of `shape` (or, without one,
    // whose names are added by define: the global scope without a parent, a
    // dynamic one with), holding its parent.
    [[nodiscard]] static EnvironmentPtr make(EnvironmentPtr enclosing = nullptr,
                                             const ScopeShape* shape = nullptr);
    // The same, borrowing its parent.
    [[nodiscard]] static EnvironmentPtr borrowing(Environment& enclosing, const ScopeShape& shape);
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // Counts the parent from now on, and so each ancestor that borrowed
    // its own: this scope outlives its run.
    void holdEnclosing();
    [[nodiscard]] bool holdsEnclosing() const { return holdsEnclosing_; }
    [[nodiscard]] long referenceCount() const;

    [[nodiscard]] Binding& slot(std::uint32_t index) { return slots_[index]; }
    [[nodiscard]] const Binding& slot(std::uint32_t index) const { return slots_[index]; }
    // Throws the already-defined RuntimeError at `span` when the slot is
    // defined and not replaceable.
    void defineSlot(std::uint32_t index, Value value, bool isConst, const SourceSpan& span);

    // Throws RuntimeError when this scope already binds the name (unless
    // replaceably); without a span the error is located at line 1, column 1.
    void define(const std::string& name, Value value, bool isConst,
                const std::optional<SourceSpan>& span = std::nullopt);
    void define(const Token& name, Value value, bool isConst);
    // Replaces the nearest binding up the chain; never creates one.
    void assign(const Token& name, Value value);
    // A copy of the nearest binding's value up the chain.
    [[nodiscard]] Value get(const Token& name) const;
    // The nearest binding itself, without copying its value; throws like
    // get. Valid until the next name is added to the scope that holds it.
    [[nodiscard]] const Binding& lookup(const Token& name) const;
    [[nodiscard]] bool isDefined(std::string_view name) const;
    [[nodiscard]] bool isDefinedHere(std::string_view name) const;
    // This scope's defined binding of the name, or null.
    [[nodiscard]] Binding* findHere(std::string_view name, std::size_t hash);
    [[nodiscard]] const Binding* findHere(std::string_view name, std::size_t hash) const;

    [[nodiscard]] ScopeKind kind() const { return shape_->kind; }
    // Distinguishes global scopes, for the caches of global slots.
    [[nodiscard]] std::uint32_t globalId() const { return globalId_; }
    // The slot of a defined binding of the name, or SlotNames::kNone.
    [[nodiscard]] std::uint32_t findSlot(std::string_view name, std::size_t hash) const;
    [[nodiscard]] Environment* enclosing() const { return enclosing_; }
    [[nodiscard]] const Slots& slots() const { return slots_; }
    [[nodiscard]] const std::string& slotName(std::uint32_t index) const {
        return shape_->names.name(index);
    }

    // A frozen scope belongs to a loaded program that several threads run
    // at once: nothing writes it any more (a request's writes go to its own
    // overlay).
    [[nodiscard]] bool isFrozen() const { return frozen_; }

    [[nodiscard]] bool isTrackedBy(const EnvironmentRegistry& registry) const {
        return registry_ == &registry;
    }
    // Moves every binding's value into `released` and leaves them undefined.
    void releaseBindings(std::vector<Value>& released);

private:
    friend class EnvironmentRegistry;
    friend class EnvironmentPtr;

    // Holding its parent, if any.
    Environment(Environment* enclosing, const ScopeShape* shape);
    // Borrowing its parent: the scopes made on every call and block.
    Environment(Environment& enclosing, const ScopeShape& shape)
        : shape_(&shape), enclosing_(&enclosing), holdsEnclosing_(false) {
        slots_.growTo(shape.names.size());
    }
    [[nodiscard]] Binding* findInChain(std::string_view name, std::size_t hash) const;
    // The slot for a new name: this scope's names become its own first.
    std::uint32_t addName(const std::string& name, std::size_t hash);

    Slots slots_;
    const ScopeShape* shape_;
    std::unique_ptr<ScopeShape> ownShape_;
    Environment* enclosing_;
    EnvironmentRegistry* registry_ = nullptr;
    std::size_t registryIndex_ = 0;
    std::uint32_t references_ = 0;
    std::uint32_t globalId_ = 0;
    bool holdsEnclosing_;
    bool frozen_ = false;
};

// The scopes one interpreter made. Used only by that interpreter's thread.
class EnvironmentRegistry {
public:
    EnvironmentRegistry() = default;
    // Scopes still alive are no longer tracked afterwards.
    ~EnvironmentRegistry();
    EnvironmentRegistry(const EnvironmentRegistry&) = delete;
    EnvironmentRegistry& operator=(const EnvironmentRegistry&) = delete;

    // Tracks `scope` and its untracked ancestors: a function or route now
    // holds it, and every cycle runs through such a scope. Collects cycles
    // first once the number of tracked scopes has doubled since the last
    // collection.
    void track(Environment& scope);
    // Frees every tracked scope that is reachable only from other tracked
    // scopes and the values inside them, by emptying it.
    void collectCycles();
    // Freezes every tracked scope (see Environment::isFrozen).
    void freezeAll();
    [[nodiscard]] std::size_t size() const { return members_.size(); }

private:
    friend class Environment;
    void remove(Environment& environment);

    std::vector<Environment*> members_;
    std::size_t threshold_ = 1024;
};

// Inline: scopes are counted on every call and block.
inline void EnvironmentPtr::retain(Environment* scope) noexcept {
    if (scope == nullptr) return;
    if (scope->frozen_) {
        std::atomic_ref(scope->references_).fetch_add(1, std::memory_order_relaxed);
    } else {
        ++scope->references_;
    }
}

inline void EnvironmentPtr::release(Environment* scope) noexcept {
    if (scope == nullptr) return;
    const bool last =
        scope->frozen_
            ? std::atomic_ref(scope->references_).fetch_sub(1, std::memory_order_acq_rel) == 1
            : --scope->references_ == 0;
    if (last) destroy(scope);
}

} // namespace halvix
