#include "lang/value_copier.hpp"

namespace halvix {

Value ValueCopier::copy(const Value& value) {
    requireStackForNesting();
    switch (value.kind()) {
    case ValueKind::Callable: return copyCallable_(value.asCallable());
    case ValueKind::Array: {
        const ArrayPtr& source = value.asArray();
        return copyContainer(source, arrays_, [&](Array& target) {
            for (const Value& element : *source) target.push_back(copy(element));
        });
    }
    case ValueKind::Object: {
        const ObjectPtr& source = value.asObject();
        return copyContainer(source, objects_, [&](Object& target) {
            for (const auto& [key, member] : *source) target.emplace(key, copy(member));
        });
    }
    default: return value;
    }
}

template <typename Container, typename CopyContents>
Value ValueCopier::copyContainer(const Ref<Container>& source,
                                 std::unordered_map<const Container*, Ref<Container>>& copies,
                                 CopyContents copyContents) {
    if (const auto found = copies.find(source.get()); found != copies.end()) return found->second;
    auto target = makeRef<Container>();
    copies.emplace(source.get(), target);
    target->reserve(source->size());
    copyContents(*target);
    return target;
}

} // namespace halvix
