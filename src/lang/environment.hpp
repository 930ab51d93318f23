#pragma once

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

// One scope of variables, chained to its parent. Held by shared reference:
// closures and route handlers keep the scopes they captured alive.
class Environment {
public:
    struct Entry {
        std::string name;
        std::size_t hash;
        Binding binding;
    };

    explicit Environment(EnvironmentPtr enclosing = nullptr) : enclosing_(std::move(enclosing)) {}

    // Throws RuntimeError when this scope already binds the name; without a
    // span the error is located at line 1, column 1.
    void define(std::string name, Value value, bool isConst,
                const std::optional<SourceSpan>& span = std::nullopt);
    void define(const Token& name, Value value, bool isConst);
    // Replaces the nearest binding up the chain; never creates one.
    void assign(const Token& name, Value value);
    // A copy of the nearest binding's value up the chain.
    [[nodiscard]] Value get(const Token& name) const;

    [[nodiscard]] bool isDefined(std::string_view name) const;
    [[nodiscard]] bool isDefinedHere(std::string_view name) const;

    [[nodiscard]] const EnvironmentPtr& enclosing() const { return enclosing_; }
    // This scope's bindings in the order they were defined.
    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

private:
    [[nodiscard]] const Entry* findHere(std::string_view name, std::size_t hash) const;
    [[nodiscard]] Binding* findInChain(std::string_view name) const;
    void index(std::uint32_t entry);
    void rebuildIndex();

    std::vector<Entry> entries_;
    // Open-addressed table of entry positions + 1, used once a scope grows
    // past a handful of names; small scopes are searched linearly. Plain
    // integers, so copying a scope copies the table in one piece.
    std::vector<std::uint32_t> slots_;
    EnvironmentPtr enclosing_;
};

} // namespace halvix
