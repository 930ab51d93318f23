#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvix {

// Names a host binds, as constants, in every function and route scope
// while it has set them: the web application's request, route parameters
// and session. Indexes into Interpreter::callValue.
inline constexpr std::array<std::string_view, 3> kCallValueNames = {"request", "params", "session"};

// The index of a call value's name, or -1.
[[nodiscard]] inline int callValueIndex(std::string_view name) {
    for (std::size_t i = 0; i < kCallValueNames.size(); ++i) {
        if (name == kCallValueNames[i]) return static_cast<int>(i);
    }
    return -1;
}

// Where a variable reference finds its binding, worked out by the resolver
// from the scopes around it. The steps are tried innermost first; a step
// whose binding is not defined yet (its declaration has not run, or the
// host has not set that call value) is passed over, and after the last one
// the name is looked up among the globals. An unresolved reference (one in
// a template expression) is looked up by name from the current scope.
struct ResolvedName {
    enum class Kind : std::uint8_t { Local, CallValue };
    struct Step {
        Kind kind;
        std::uint32_t hops; // Local: scopes to go up from the current one
        std::uint32_t slot; // Local: the slot there; CallValue: its index
    };

    // The global scope and slot where the name was last found, as
    // (globalId << 32 | slot + 1), or 0: the globals are searched by name
    // only the first time. Atomic, since threads share the program.
    class GlobalCache {
    public:
        GlobalCache() = default;
        GlobalCache(const GlobalCache& other)
            : word_(other.word_.load(std::memory_order_relaxed)) {}
        GlobalCache& operator=(const GlobalCache&) = delete;

        // The cached slot for that global scope, or none.
        [[nodiscard]] std::uint32_t slotIn(std::uint32_t globalId) const {
            const std::uint64_t word = word_.load(std::memory_order_relaxed);
            return (word >> 32) == globalId && word != 0 ? static_cast<std::uint32_t>(word) - 1
                                                         : UINT32_MAX;
        }
        void remember(std::uint32_t globalId, std::uint32_t slot) const {
            word_.store(std::uint64_t{globalId} << 32 | (std::uint64_t{slot} + 1),
                        std::memory_order_relaxed);
        }

    private:
        mutable std::atomic<std::uint64_t> word_{0};
    };

    std::vector<Step> steps;
    GlobalCache global;
    bool resolved = false;
};

// The slot of a declaration at the top level of a source: a global, bound
// by name.
inline constexpr std::uint32_t kGlobalSlot = UINT32_MAX;

} // namespace halvix
