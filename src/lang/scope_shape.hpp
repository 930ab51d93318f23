#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

// What made a scope, which decides what it binds besides its slots.
enum class ScopeKind : std::uint8_t {
    Global,  // the root: names come and go by name
    Block,   // a block or loop that declares names
    Call,    // a function call or a running route: also binds the host's call values
    Dynamic, // made by host code (a template's context): names added as defined
};

// The names of a scope's slots in slot order, found by name through a
// hash table once there are more than a handful.
class SlotNames {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    [[nodiscard]] std::uint32_t find(std::string_view name, std::size_t hash) const;
    // Appends a name that is not there yet; returns its slot.
    std::uint32_t add(std::string name, std::size_t hash);
    // The slot of `name`, added when missing.
    std::uint32_t intern(const std::string& name, std::size_t hash);

    [[nodiscard]] std::size_t size() const { return names_.size(); }
    [[nodiscard]] const std::string& name(std::uint32_t slot) const { return names_[slot]; }

private:
    void index(std::uint32_t slot);
    void rebuildIndex();

    std::vector<std::string> names_;
    std::vector<std::size_t> hashes_;
    // Open-addressed table of slots + 1, used past a handful of names.
    std::vector<std::uint32_t> table_;
};

// The layout of one kind of scope, fixed when the program is resolved:
// every scope made for the same block, loop, function or route has it.
struct ScopeShape {
    explicit ScopeShape(ScopeKind scopeKind) : kind(scopeKind) {}

    ScopeKind kind;
    SlotNames names;
};

} // namespace halvix
