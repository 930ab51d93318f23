// Copying a loaded interpreter into a fresh one for a request.
#include "lang/interpreter.hpp"
#include "lang/value_copier.hpp"

namespace halvix {
namespace {

// Copies environments, values and callables once each, through the
// identity maps of one SnapshotCloneState, so sharing and cycles are
// preserved.
class SnapshotCopier {
public:
    explicit SnapshotCopier(Interpreter& target)
        : target_(target),
          values_(state_, [this](const CallablePtr& callable) { return copyCallable(callable); }) {}

    EnvironmentPtr copyEnvironment(const EnvironmentPtr& source) {
        if (!source) return nullptr;
        if (const auto found = state_.environments.find(source.get());
            found != state_.environments.end()) {
            return found->second;
        }
        EnvironmentPtr copy = target_.makeEnvironment(copyEnvironment(source->enclosing()));
        // Recorded before the bindings, so functions inside refer back to it.
        state_.environments.emplace(source.get(), copy);
        copy->copyBindingsFrom(*source, [this](const Value& value) { return values_.copy(value); });
        return copy;
    }

private:
    Value copyCallable(const CallablePtr& source) {
        if (const auto found = state_.callables.find(source.get());
            found != state_.callables.end()) {
            return found->second;
        }
        CallablePtr copy = source->clone(
            [this](const EnvironmentPtr& environment) { return copyEnvironment(environment); });
        // Cloning may have reached this same callable again through its
        // closure (a function bound in its own scope); keep the copy made
        // there, so the function stays one object in the copy.
        return state_.callables.emplace(source.get(), std::move(copy)).first->second;
    }

    Interpreter& target_;
    SnapshotCloneState state_;
    ValueCopier values_;
};

} // namespace

Value ValueCopier::copy(const Value& value) {
    requireStackForNesting();
    switch (value.kind()) {
    case ValueKind::Callable: return copyCallable_(value.asCallable());
    case ValueKind::Array: {
        const ArrayPtr& source = value.asArray();
        return copyContainer(source, state_.arrays, [&](Array& target) {
            for (const Value& element : *source) target.push_back(copy(element));
        });
    }
    case ValueKind::Object: {
        const ObjectPtr& source = value.asObject();
        return copyContainer(source, state_.objects, [&](Object& target) {
            for (const auto& [key, member] : *source) target.emplace(key, copy(member));
        });
    }
    default: return value;
    }
}

template <typename Container, typename CopyContents>
Value ValueCopier::copyContainer(
    const std::shared_ptr<Container>& source,
    std::unordered_map<const Container*, std::shared_ptr<Container>>& copies,
    CopyContents copyContents) {
    if (const auto found = copies.find(source.get()); found != copies.end()) return found->second;
    auto target = std::make_shared<Container>();
    copies.emplace(source.get(), target);
    target->reserve(source->size());
    copyContents(*target);
    return target;
}

void Interpreter::copySnapshotTo(Interpreter& target) const {
    SnapshotCopier copier(target);
    target.globals_ = copier.copyEnvironment(globals_);
    target.environment_ = target.globals_;

    RouteTable routes;
    routes.ordered.reserve(routes_.ordered.size());
    for (const RouteHandlerPtr& handler : routes_.ordered) {
        auto copy = std::make_shared<RouteHandler>(*handler);
        copy->closure = copier.copyEnvironment(handler->closure);
        routes.byKey.emplace(routeKey(copy->method, copy->path), copy);
        routes.ordered.push_back(std::move(copy));
    }
    target.routes_ = std::move(routes);
    target.components_ = components_;

    target.clearRequestValues();
    target.responseHeaders_.clear();
    target.csrfToken_.clear();
    target.currentSourcePath_ = currentSourcePath_;
}

} // namespace halvix
