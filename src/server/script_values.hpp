#pragma once

// Small makers and checks that the script objects of a request share.
#include "lang/errors.hpp"
#include "lang/value.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvix::server {

using Arguments = std::vector<Value>;

inline Value native(std::string name, std::optional<std::size_t> arity, NativeImplementation body,
                    NativeFunction::Use use = NativeFunction::Use::Called) {
    return Value(
        CallablePtr(makeRef<NativeFunction>(std::move(name), arity, std::move(body), use)));
}

// The host's callable members of one object, made together: one block
// holds what they share and all of them, and lives until the last
// reference to any of its members goes, so an object made for every request
// pays one allocation for its members rather than one apiece. A `Member`
// is made from the block's `Member::Shared` and a `Member::Kind`, 0 to
// `Member::kCount` - 1.
template <typename Member>
class MemberBlock {
public:
    using Kind = typename Member::Kind;
    using Shared = typename Member::Shared;
    static constexpr std::size_t kCount = Member::kCount;

    // The members' values, each taken once by its kind.
    class Values {
    public:
        // Appends the members of these kinds to an object's, under these
        // names, in this order.
        void moveTo(std::vector<Object::value_type>& members,
                    std::initializer_list<std::pair<const char*, Kind>> named) {
            for (const auto& [name, kind] : named) {
                members.emplace_back(name, std::move(values_[static_cast<std::size_t>(kind)]));
            }
        }

    private:
        friend class MemberBlock;
        std::array<Value, kCount> values_;
    };

    [[nodiscard]] static Values make(Shared shared) {
        auto* block = new MemberBlock(std::move(shared), std::make_index_sequence<kCount>());
        Values made;
        for (std::size_t i = 0; i < kCount; ++i) {
            made.values_[i] = Value(CallablePtr(Ref<Slot>::adoptNew(&block->members_[i])));
        }
        return made;
    }

private:
    // A member whose last reference hands its end to the block.
    class Slot final : public Member {
    public:
        Slot(MemberBlock& block, const Shared& shared, Kind kind)
            : Member(shared, kind), block_(block) {}

    private:
        void lastReferenceGone() const noexcept override { block_.memberGone(); }

        MemberBlock& block_;
    };

    template <std::size_t... Kinds>
    MemberBlock(Shared shared, std::index_sequence<Kinds...>)
        : shared_(std::move(shared)), members_{Slot(*this, shared_, static_cast<Kind>(Kinds))...} {}

    // The last member to go needs no atomic write: no other is left.
    void memberGone() noexcept {
        if (liveMembers_.load(std::memory_order_acquire) == 1 ||
            liveMembers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    Shared shared_;
    std::array<Slot, kCount> members_;
    std::atomic<std::size_t> liveMembers_{kCount};
};

inline const std::string& requireString(const Value& value, const char* message,
                                        const SourceSpan& span) {
    if (!value.isString()) throw RuntimeError(message, span);
    return value.asString();
}

} // namespace halvix::server
