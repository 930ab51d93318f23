#pragma once

// Small makers and checks that the script objects of a request share.
#include "lang/errors.hpp"
#include "lang/value.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvix::server {

using Arguments = std::vector<Value>;

inline Value native(std::string name, std::optional<std::size_t> arity, NativeImplementation body,
                    NativeFunction::Use use = NativeFunction::Use::Called) {
    return Value(CallablePtr(
        std::make_shared<NativeFunction>(std::move(name), arity, std::move(body), use)));
}

// The host's callable members of one object, made together: one block
// holds what they share and all of them, and each member's value points
// into it (keeping it whole alive), so an object made for every request
// pays one allocation for its members rather than one apiece. A `Member`
// is made from the block's `Member::Shared` and a `Member::Kind`, 0 to
// Count - 1; the values come back in that order.
template <typename Member, std::size_t Count>
class MemberBlock {
public:
    using Shared = typename Member::Shared;

    [[nodiscard]] static std::array<Value, Count> make(Shared shared) {
        const auto block =
            std::make_shared<MemberBlock>(std::move(shared), std::make_index_sequence<Count>());
        std::array<Value, Count> values;
        for (std::size_t i = 0; i < Count; ++i) {
            values[i] = Value(CallablePtr(block, &block->members_[i]));
        }
        return values;
    }

    template <std::size_t... Kinds>
    MemberBlock(Shared shared, std::index_sequence<Kinds...>)
        : shared_(std::move(shared)), members_{Member(
                                          shared_, static_cast<typename Member::Kind>(Kinds))...} {}

private:
    Shared shared_;
    std::array<Member, Count> members_;
};

inline const std::string& requireString(const Value& value, const char* message,
                                        const SourceSpan& span) {
    if (!value.isString()) throw RuntimeError(message, span);
    return value.asString();
}

} // namespace halvix::server
