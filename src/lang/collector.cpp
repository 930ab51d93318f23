// Cycle collection for the scopes of one interpreter.
//
// Closures make cycles: a function declared in a scope is bound in that scope
// and keeps it as its closure. Reference counting alone never frees such a
// scope, so every loaded program and every request copy would leak. The
// collector finds tracked scopes that nothing outside the graph of scopes
// and values refers to, the way CPython's gc does: subtract the references
// the graph holds on itself from each object's count; what keeps a positive
// count is referenced from outside and is alive, with all it reaches.
#include "lang/environment.hpp"
#include "lang/interpreter.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace halvix {
namespace {

constexpr std::size_t kMinimumThreshold = 1024;

// Scopes come and go with every call and block. Each thread keeps a few
// freed scope blocks for reuse, which is much cheaper than a round trip
// through malloc; a block freed on another thread simply joins that
// thread's cache.
template <typename T>
struct BlockCacheAllocator {
    using value_type = T;

    BlockCacheAllocator() = default;
    template <typename U>
    BlockCacheAllocator(const BlockCacheAllocator<U>&) {}

    T* allocate(std::size_t count) {
        if (count == 1 && cacheUsable()) {
            std::vector<void*>& blocks = threadCache().blocks;
            if (!blocks.empty()) {
                void* block = blocks.back();
                blocks.pop_back();
                return static_cast<T*>(block);
            }
        }
        return std::allocator<T>().allocate(count);
    }

    void deallocate(T* pointer, std::size_t count) {
        if (count == 1 && cacheUsable()) {
            std::vector<void*>& blocks = threadCache().blocks;
            if (blocks.size() < kCachedBlocks) {
                blocks.push_back(pointer);
                return;
            }
        }
        std::allocator<T>().deallocate(pointer, count);
    }

    template <typename U>
    bool operator==(const BlockCacheAllocator<U>&) const {
        return true;
    }

private:
    static constexpr std::size_t kCachedBlocks = 256;

    // Emptied when the thread ends; a scope freed after that (by a static
    // object at exit) goes straight back to the system.
    struct Cache {
        std::vector<void*> blocks;
        ~Cache() {
            cacheUsable() = false;
            for (void* block : blocks) std::allocator<T>().deallocate(static_cast<T*>(block), 1);
        }
    };

    static Cache& threadCache() {
        thread_local Cache perThread;
        return perThread;
    }

    // Trivially destructible, so still readable while the cache is torn down.
    static bool& cacheUsable() {
        thread_local bool usable = true;
        return usable;
    }
};

class CycleFinder {
public:
    explicit CycleFinder(const EnvironmentRegistry& registry) : registry_(registry) {}

    // Counts, for every object reachable from the tracked scopes, the
    // references that come from outside the graph.
    void countExternalReferences(const std::vector<Environment*>& scopes) {
        std::vector<const void*> pending;
        for (Environment* scope : scopes) {
            discover(scope, Kind::Environment, scope->weak_from_this().use_count(), pending);
        }
        while (!pending.empty()) {
            const void* address = pending.back();
            pending.pop_back();
            forEachChild(address, [&](const void* child, Kind kind, long useCount) {
                discover(child, kind, useCount, pending);
                --nodes_.at(child).references;
            });
        }
    }

    // Marks everything reachable from objects referenced from outside.
    void markLive() {
        std::vector<const void*> pending;
        for (auto& [address, node] : nodes_) {
            if (node.references > 0 && !node.live) {
                node.live = true;
                pending.push_back(address);
            }
        }
        while (!pending.empty()) {
            const void* address = pending.back();
            pending.pop_back();
            forEachChild(address, [&](const void* child, Kind, long) {
                Node& node = nodes_.at(child);
                if (!node.live) {
                    node.live = true;
                    pending.push_back(child);
                }
            });
        }
    }

    [[nodiscard]] bool isLive(const Environment* scope) const { return nodes_.at(scope).live; }

private:
    enum class Kind : std::uint8_t { Environment, Array, Object, Callable };

    struct Node {
        Kind kind;
        long references;
        bool live = false;
    };

    void discover(const void* address, Kind kind, long useCount, std::vector<const void*>& pending) {
        if (nodes_.try_emplace(address, Node{kind, useCount}).second) pending.push_back(address);
    }

    // Calls `visit(child, kind, childUseCount)` for each reference `address`
    // holds to another object of the graph.
    template <typename Visit>
    void forEachChild(const void* address, Visit&& visit) {
        const auto visitValue = [&](const Value& value) {
            switch (value.kind()) {
            case ValueKind::Callable: visitTyped(value.asCallable(), Kind::Callable, visit); break;
            case ValueKind::Array: visitTyped(value.asArray(), Kind::Array, visit); break;
            case ValueKind::Object: visitTyped(value.asObject(), Kind::Object, visit); break;
            default: break;
            }
        };
        switch (nodes_.at(address).kind) {
        case Kind::Environment: {
            const auto* scope = static_cast<const Environment*>(address);
            visitScope(scope->enclosing(), visit);
            for (const Environment::Entry& entry : scope->entries()) visitValue(entry.binding.value);
            break;
        }
        case Kind::Array:
            for (const Value& element : *static_cast<const Array*>(address)) visitValue(element);
            break;
        case Kind::Object:
            for (const auto& member : *static_cast<const Object*>(address)) visitValue(member.second);
            break;
        case Kind::Callable:
            if (const auto* function = dynamic_cast<const HalvixFunction*>(
                    static_cast<const Callable*>(address))) {
                visitScope(function->closure(), visit);
            }
            break;
        }
    }

    // Scopes of other interpreters, or made by host code, are not part of
    // the graph: what they hold counts as an outside reference.
    template <typename Visit>
    void visitScope(const EnvironmentPtr& scope, Visit& visit) {
        if (scope && scope->isTrackedBy(registry_)) {
            visit(scope.get(), Kind::Environment, scope.use_count());
        }
    }

    template <typename Pointer, typename Visit>
    void visitTyped(const Pointer& pointer, Kind kind, Visit& visit) {
        visit(pointer.get(), kind, pointer.use_count());
    }

    const EnvironmentRegistry& registry_;
    std::unordered_map<const void*, Node> nodes_;
};

} // namespace

EnvironmentRegistry::~EnvironmentRegistry() {
    for (Environment* scope : members_) scope->registry_ = nullptr;
}

EnvironmentPtr EnvironmentRegistry::create(EnvironmentPtr enclosing) {
    if (members_.size() >= threshold_) {
        collectCycles();
        threshold_ = std::max(kMinimumThreshold, members_.size() * 2);
    }
    auto scope = std::allocate_shared<Environment>(BlockCacheAllocator<Environment>(),
                                                   std::move(enclosing));
    scope->registry_ = this;
    scope->registryIndex_ = members_.size();
    members_.push_back(scope.get());
    return scope;
}

void EnvironmentRegistry::remove(Environment& scope) {
    Environment* last = members_.back();
    members_[scope.registryIndex_] = last;
    last->registryIndex_ = scope.registryIndex_;
    members_.pop_back();
}

void EnvironmentRegistry::collectCycles() {
    CycleFinder finder(*this);
    finder.countExternalReferences(members_);
    finder.markLive();

    // Hold the garbage scopes while emptying them: freeing values may free
    // other scopes, which leave the registry as they go.
    std::vector<EnvironmentPtr> garbage;
    for (Environment* scope : members_) {
        if (!finder.isLive(scope)) garbage.push_back(scope->shared_from_this());
    }
    std::vector<Value> released;
    for (const EnvironmentPtr& scope : garbage) scope->releaseBindings(released);
    released.clear();
    garbage.clear();
}

} // namespace halvix
