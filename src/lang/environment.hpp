#pragma once

#include "lang/scope_shape.hpp"
#include "lang/small_vector.hpp"
#include "lang/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

// One variable. A slot of a resolved scope exists before its declaration
// runs; until then it is undefined, and lookups go past it.
struct Binding {
    Value value;
    bool isConst = false;
    bool defined = false;
};

class EnvironmentRegistry;

// One scope of variables, chained to its parent. Held by shared reference:
// closures and route handlers keep the scopes they captured alive. A scope
// made by an interpreter is tracked by that interpreter's registry, whose
// cycle collector frees scopes that only closures inside them keep alive.
//
// A scope made for resolved code has the slots of its shape, reached by
// index; host code and templates add names to a scope as they define them.
// Both are also found by name.
class Environment {
public:
    using Slots = SmallVector<Binding, 4>;

    // A scope with an undefined slot per name of `shape`.
    Environment(EnvironmentPtr enclosing, const ScopeShape& shape);
    // A scope whose names are added by define: the global scope without a
    // parent, a dynamic one with.
    explicit Environment(EnvironmentPtr enclosing = nullptr);
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    [[nodiscard]] Binding& slot(std::uint32_t index) { return slots_[index]; }
    [[nodiscard]] const Binding& slot(std::uint32_t index) const { return slots_[index]; }
    // Throws the already-defined RuntimeError at `span` when the slot is
    // defined.
    void defineSlot(std::uint32_t index, Value value, bool isConst, const SourceSpan& span);

    // Throws RuntimeError when this scope already binds the name; without a
    // span the error is located at line 1, column 1.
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
    [[nodiscard]] const EnvironmentPtr& enclosing() const { return enclosing_; }
    [[nodiscard]] const Slots& slots() const { return slots_; }
    [[nodiscard]] const std::string& slotName(std::uint32_t index) const {
        return shape_->names.name(index);
    }

    // Fills this empty dynamic scope with `source`'s slots and names, each
    // value passed through `copyValue`.
    template <typename CopyValue>
    void copyBindingsFrom(const Environment& source, CopyValue&& copyValue) {
        if (source.ownShape_) {
            ownShape_ = std::make_unique<ScopeShape>(*source.ownShape_);
            shape_ = ownShape_.get();
        } else {
            shape_ = source.shape_;
        }
        slots_.reserve(source.slots_.size());
        for (const Binding& binding : source.slots_) {
            slots_.emplace_back(
                Binding{copyValue(binding.value), binding.isConst, binding.defined});
        }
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

    [[nodiscard]] Binding* findInChain(std::string_view name, std::size_t hash) const;
    // The slot for a new name: this scope's names become its own first.
    std::uint32_t addName(const std::string& name, std::size_t hash);

    Slots slots_;
    const ScopeShape* shape_;
    std::unique_ptr<ScopeShape> ownShape_;
    EnvironmentPtr enclosing_;
    EnvironmentRegistry* registry_ = nullptr;
    std::size_t registryIndex_ = 0;
    std::uint32_t globalId_ = 0;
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

    // A new scope, of `shape` or dynamic, not tracked yet: most scopes
    // (a call, a block) end with their run and are never part of a cycle.
    [[nodiscard]] EnvironmentPtr create(EnvironmentPtr enclosing,
                                        const ScopeShape* shape = nullptr);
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

} // namespace halvix
