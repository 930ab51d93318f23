#pragma once

#include "lang/value.hpp"

#include <functional>
#include <unordered_map>

namespace halvix {

// Deep copies of values: every array and object is copied once, so sharing
// and cycles survive the copy. Strings, integers, booleans and nil copy
// plainly; callables go to `copyCallable`.
class ValueCopier {
public:
    using CallableCopy = std::function<Value(const CallablePtr&)>;

    explicit ValueCopier(CallableCopy copyCallable) : copyCallable_(std::move(copyCallable)) {}

    [[nodiscard]] Value copy(const Value& value);

private:
    // Recorded before their contents are copied.
    template <typename Container, typename CopyContents>
    Value copyContainer(const Ref<Container>& source,
                        std::unordered_map<const Container*, Ref<Container>>& copies,
                        CopyContents copyContents);

    CallableCopy copyCallable_;
    std::unordered_map<const Array*, ArrayPtr> arrays_;
    std::unordered_map<const Object*, ObjectPtr> objects_;
};

} // namespace halvix
