// Cycle collection for the scopes of one interpreter.
//
// Closures make cycles: a function declared in a scope is bound in that scope
// and keeps it as its closure. Reference counting alone never frees such a
// scope, so every loaded program and every request context would leak. The
// collector finds tracked scopes that nothing outside the graph of scopes
// and values refers to, the way CPython's gc does: subtract the references
// the graph holds on itself from each object's count; what keeps a positive
// count is referenced from outside and is alive, with all it reaches.
#include "lang/environment.hpp"
#include "lang/interpreter.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvix {
namespace {

constexpr std::size_t kMinimumThreshold = 1024;

class CycleFinder {
public:
    explicit CycleFinder(const EnvironmentRegistry& registry) : registry_(registry) {}

    // Counts, for every object reachable from the tracked scopes, the
    // references that come from outside the graph. An object's total count
    // is read from any shared pointer in the graph that refers to it; a
    // tracked scope that nothing in the graph refers to is held from outside
    // only. (Scopes therefore need no enable_shared_from_this, whose weak
    // reference would cost every scope four more atomic operations.)
    void countExternalReferences(const std::vector<Environment*>& scopes) {
        std::vector<const void*> pending;
        for (Environment* scope : scopes) {
            nodes_.emplace(scope, Node{Kind::Environment});
            pending.push_back(scope);
        }
        while (!pending.empty()) {
            const void* address = pending.back();
            pending.pop_back();
            forEachChild(address, [&](const Edge& edge) {
                const auto [found, inserted] = nodes_.try_emplace(edge.target, Node{edge.kind});
                Node& node = found->second;
                if (inserted) pending.push_back(edge.target);
                if (!node.counted) {
                    node.references += edge.useCount;
                    node.counted = true;
                }
                --node.references;
            });
        }
        for (auto& entry : nodes_) {
            if (!entry.second.counted) entry.second.references = 1;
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
            forEachChild(address, [&](const Edge& edge) {
                Node& node = nodes_.at(edge.target);
                if (!node.live) {
                    node.live = true;
                    pending.push_back(edge.target);
                }
            });
        }
    }

    // One counted reference to every dead scope, made from the graph's own
    // references to it: only dead objects refer to dead scopes, and each
    // dead scope has such a reference, or it would count as held from
    // outside.
    [[nodiscard]] std::vector<EnvironmentPtr> takeDeadScopes() {
        std::vector<EnvironmentPtr> dead;
        std::unordered_set<const void*> taken;
        for (const auto& [address, node] : nodes_) {
            if (node.live) continue;
            forEachChild(address, [&](const Edge& edge) {
                if (edge.kind == Kind::Environment && !nodes_.at(edge.target).live &&
                    taken.insert(edge.target).second) {
                    dead.emplace_back(
                        const_cast<Environment*>(static_cast<const Environment*>(edge.target)));
                }
            });
        }
        return dead;
    }

private:
    enum class Kind : std::uint8_t { Environment, Array, Object, Callable };

    struct Node {
        Kind kind;
        long references = 0;
        bool counted = false;
        bool live = false;
    };

    // One reference from an object of the graph to another.
    struct Edge {
        const void* target;
        Kind kind;
        long useCount; // the target's total reference count
    };

    // Calls `visit(edge)` for each reference `address` holds to another
    // object of the graph.
    template <typename Visit>
    void forEachChild(const void* address, Visit&& visit) {
        const auto visitValue = [&](const Value& value) {
            switch (value.kind()) {
            case ValueKind::Callable: visitShared(value.asCallable(), Kind::Callable, visit); break;
            case ValueKind::Array: visitShared(value.asArray(), Kind::Array, visit); break;
            case ValueKind::Object: visitShared(value.asObject(), Kind::Object, visit); break;
            default: break;
            }
        };
        switch (nodes_.at(address).kind) {
        case Kind::Environment: {
            const auto* scope = static_cast<const Environment*>(address);
            // A scope counts its parent only once captured.
            if (scope->holdsEnclosing()) visitScope(scope->enclosing(), visit);
            for (const Binding& binding : scope->slots()) visitValue(binding.value);
            break;
        }
        case Kind::Array:
            for (const Value& element : *static_cast<const Array*>(address)) visitValue(element);
            break;
        case Kind::Object:
            for (const auto& member : *static_cast<const Object*>(address))
                visitValue(member.second);
            break;
        case Kind::Callable:
            if (const auto* function =
                    dynamic_cast<const HalvixFunction*>(static_cast<const Callable*>(address))) {
                visitScope(function->closure().get(), visit);
            }
            break;
        }
    }

    // Scopes of other interpreters, or made by host code, are not part of
    // the graph: what they hold counts as an outside reference.
    template <typename Visit>
    void visitScope(Environment* scope, Visit& visit) {
        if (scope != nullptr && scope->isTrackedBy(registry_)) {
            visit(Edge{scope, Kind::Environment, scope->referenceCount()});
        }
    }

    template <typename Pointer, typename Visit>
    void visitShared(const Pointer& pointer, Kind kind, Visit& visit) {
        visit(Edge{pointer.get(), kind, pointer.use_count()});
    }

    const EnvironmentRegistry& registry_;
    std::unordered_map<const void*, Node> nodes_;
};

} // namespace

EnvironmentRegistry::~EnvironmentRegistry() {
    for (Environment* scope : members_) scope->registry_ = nullptr;
}

void EnvironmentRegistry::track(Environment& scope) {
    if (scope.registry_ != nullptr || scope.frozen_) return;
    if (members_.size() >= threshold_) {
        collectCycles();
        threshold_ = std::max(kMinimumThreshold, members_.size() * 2);
    }
    scope.holdEnclosing();
    for (Environment* next = &scope;
         next != nullptr && next->registry_ == nullptr && !next->frozen_; next = next->enclosing_) {
        next->registry_ = this;
        next->registryIndex_ = members_.size();
        members_.push_back(next);
    }
}

void EnvironmentRegistry::freezeAll() {
    for (Environment* scope : members_) scope->frozen_ = true;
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

    // Hold the dead scopes while emptying them: freeing values may free
    // other scopes, which leave the registry as they go.
    std::vector<EnvironmentPtr> dead = finder.takeDeadScopes();
    std::vector<Value> released;
    for (const EnvironmentPtr& scope : dead) scope->releaseBindings(released);
    released.clear();
    dead.clear();
}

} // namespace halvix
