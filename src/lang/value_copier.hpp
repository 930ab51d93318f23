#pragma once

#include "lang/interpreter.hpp"

#include <functional>

namespace halvix {

// Deep copies of values: every array and object is copied once, through
// the identity maps of a SnapshotCloneState, so sharing and cycles survive
// the copy. Strings, integers, booleans and nil copy plainly; callables go
// to `copyCallable`.
class ValueCopier {
public:
    using CallableCopy = std::function<Value(const CallablePtr&)>;

    ValueCopier(SnapshotCloneState& state, CallableCopy copyCallable)
        : state_(state), copyCallable_(std::move(copyCallable)) {}

    [[nodiscard]] Value copy(const Value& value);

private:
    // Recorded before their contents are copied.
    template <typename Container, typename CopyContents>
    Value copyContainer(const std::shared_ptr<Container>& source,
                        std::unordered_map<const Container*, std::shared_ptr<Container>>& copies,
                        CopyContents copyContents);

    SnapshotCloneState& state_;
    CallableCopy copyCallable_;
};

} // namespace halvix
