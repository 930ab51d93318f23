#pragma once

#include "lang/small_vector.hpp"
#include "lang/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

struct Binding {
    Value value;
    bool isConst = false;
};

class EnvironmentRegistry;

// One scope of variables, chained to its parent. Held by shared reference:
// closures and route handlers keep the scopes they captured alive. A scope
// made by an interpreter is tracked by that interpreter's registry, whose
// cycle collector frees scopes that only closures inside them keep alive.
class Environment {
public:
    struct Entry {
        Entry(const std::string& entryName, std::size_t nameHash, Value value, bool isConst)
            : name(entryName), hash(nameHash), binding{std::move(value), isConst} {}
        Entry(std::string&& entryName, std::size_t nameHash, Value value, bool isConst)
            : name(std::move(entryName)), hash(nameHash), binding{std::move(value), isConst} {}

        std::string name;
        std::size_t hash;
        Binding binding;
    };

    explicit Environment(EnvironmentPtr enclosing = nullptr) : enclosing_(std::move(enclosing)) {}
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // Throws RuntimeError when this scope already binds the name; without a
    // span the error is located at line 1, column 1.
    void define(std::string name, Value value, bool isConst,
                const std::optional<SourceSpan>& span = std::nullopt);
    void define(const Token& name, Value value, bool isConst);
    // Replaces the nearest binding up the chain; never creates one.
    void assign(const Token& name, Value value);
    // A copy of the nearest binding's value up the chain.
    [[nodiscard]] Value get(const Token& name) const;
    // The nearest binding itself, without copying its value; throws like
    // get. The reference is valid until the next binding is added to the
    // scope that holds it.
    [[nodiscard]] const Binding& lookup(const Token& name) const;

    [[nodiscard]] bool isDefined(std::string_view name) const;
    [[nodiscard]] bool isDefinedHere(std::string_view name) const;

    [[nodiscard]] const EnvironmentPtr& enclosing() const { return enclosing_; }
    // This scope's bindings in the order they were defined. Four fit inside
    // the scope: a call's parameters and the request values, typically.
    using Entries = SmallVector<Entry, 4>;
    [[nodiscard]] const Entries& entries() const { return entries_; }

    // Fills this empty scope with `source`'s bindings, in order, each value
    // passed through `copyValue`. The lookup table is reused as it stands.
    template <typename CopyValue>
    void copyBindingsFrom(const Environment& source, CopyValue&& copyValue) {
        entries_.reserve(source.entries_.size());
        for (const Entry& entry : source.entries_) {
            entries_.emplace_back(entry.name, entry.hash, copyValue(entry.binding.value),
                                  entry.binding.isConst);
        }
        slots_ = source.slots_;
    }

    [[nodiscard]] bool isTrackedBy(const EnvironmentRegistry& registry) const {
        return registry_ == &registry;
    }
    // Moves every binding's value into `released` and empties the scope.
    void releaseBindings(std::vector<Value>& released);

private:
    friend class EnvironmentRegistry;

    [[nodiscard]] const Entry* findHere(std::string_view name, std::size_t hash) const;
    [[nodiscard]] const Entry* findIndexed(std::string_view name, std::size_t hash) const;
    [[nodiscard]] Binding* findInChain(std::string_view name, std::size_t hash) const;
    template <typename Name>
    void addBinding(Name&& name, std::size_t hash, Value&& value, bool isConst,
                    const SourceSpan& span);
    void index(std::uint32_t entry);
    void rebuildIndex();

    Entries entries_;
    // Open-addressed table of entry positions + 1, used once a scope grows
    // past a handful of names; small scopes are searched linearly. Plain
    // integers, so copying a scope copies the table in one piece.
    std::vector<std::uint32_t> slots_;
    EnvironmentPtr enclosing_;
    EnvironmentRegistry* registry_ = nullptr;
    std::size_t registryIndex_ = 0;
};

// The scopes one interpreter made. Used only by that interpreter's thread.
class EnvironmentRegistry {
public:
    EnvironmentRegistry() = default;
    // Scopes still alive are no longer tracked afterwards.
    ~EnvironmentRegistry();
    EnvironmentRegistry(const EnvironmentRegistry&) = delete;
    EnvironmentRegistry& operator=(const EnvironmentRegistry&) = delete;

    // A new tracked scope. Collects cycles first once the number of tracked
    // scopes has doubled since the last collection.
    [[nodiscard]] EnvironmentPtr create(EnvironmentPtr enclosing);
    // Frees every tracked scope that is reachable only from other tracked
    // scopes and the values inside them, by emptying it.
    void collectCycles();
    [[nodiscard]] std::size_t size() const { return members_.size(); }

private:
    friend class Environment;
    void remove(Environment& environment);

    std::vector<Environment*> members_;
    std::size_t threshold_ = 1024;
};

} // namespace halvix
