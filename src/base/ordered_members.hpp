#pragma once

#include "base/keyed_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix {

// The positions of an object's members by the keyed hash of their names:
// one flat table with linear probing, at most half full, so a lookup in a
// large object reads a slot or two instead of chasing a list node, and the
// names are not stored twice. A slot keeps 32 bits of the hash beside a
// 32-bit position: eight bytes, so the table of a large object stays in
// the cache twice as long. Positions stay valid while members are only
// appended; anything else builds the table again.
class MemberIndex {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Room for `count` positions before the table grows.
    explicit MemberIndex(std::size_t count) {
        std::size_t size = 64;
        while (size < 2 * count) size *= 2;
        slots_.resize(size);
        mask_ = size - 1;
    }

    // The position whose name `matches`, among the slots of `hash`.
    template <typename Matches>
    [[nodiscard]] std::size_t find(std::uint64_t hash, Matches&& matches) const {
        const std::uint32_t part = hashPart(hash);
        for (std::size_t i = part & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty) return kNone;
            if (slot.hash == part && matches(slot.position)) return slot.position;
        }
    }

    // Adds a position known not to be there; `count` is how many the table
    // will then hold.
    void add(std::uint64_t hash, std::size_t position, std::size_t count) {
        if (count > kMaxCount) throw std::length_error("too many members");
        if (2 * count > slots_.size()) grow();
        place({hashPart(hash), static_cast<std::uint32_t>(position)});
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    // Half of what 32 bits can address, so the table's mask never needs
    // more bits than a slot keeps of the hash.
    static constexpr std::size_t kMaxCount = std::size_t{1} << 31;

    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = kEmpty;
    };

    static std::uint32_t hashPart(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

    void place(const Slot& entry) {
        std::size_t i = entry.hash & mask_;
        while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
        slots_[i] = entry;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& entry : old) {
            if (entry.position != kEmpty) place(entry);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// An object's members in the order they were first set: scripts, loops,
// json() and manifests all show members as they were written. Most objects
// are small and searched in place; a larger one keeps a hash index beside
// its list, keyed so that names sent from outside cannot all collide. The
// interface follows the standard maps where they overlap.
template <typename Mapped>
class OrderedMembers {
public:
    using value_type = std::pair<std::string, Mapped>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMembers() = default;
    OrderedMembers(std::initializer_list<value_type> members) {
        for (const value_type& member : members) insert_or_assign(member.first, member.second);
    }
    // Members whose names are known to differ, such as a host object's
    // fixed set: kept in this order, without a search for each name first.
    [[nodiscard]] static OrderedMembers fromDistinct(std::vector<value_type> members) {
        OrderedMembers made;
        made.members_ = std::move(members);
        made.rebuildIndex();
        return made;
    }
    OrderedMembers(const OrderedMembers& other)
        : members_(other.members_),
          index_(other.index_ ? std::make_unique<MemberIndex>(*other.index_) : nullptr) {}
    OrderedMembers(OrderedMembers&&) noexcept = default;
    OrderedMembers& operator=(const OrderedMembers& other) {
        if (this != &other) {
            members_ = other.members_;
            index_ = other.index_ ? std::make_unique<MemberIndex>(*other.index_) : nullptr;
        }
        return *this;
    }
    OrderedMembers& operator=(OrderedMembers&&) noexcept = default;
    ~OrderedMembers() = default;

    [[nodiscard]] iterator begin() { return members_.begin(); }
    [[nodiscard]] iterator end() { return members_.end(); }
    [[nodiscard]] const_iterator begin() const { return members_.begin(); }
    [[nodiscard]] const_iterator end() const { return members_.end(); }
    [[nodiscard]] std::size_t size() const { return members_.size(); }
    [[nodiscard]] bool empty() const { return members_.empty(); }
    void reserve(std::size_t count) { members_.reserve(count); }
    void clear() {
        members_.clear();
        index_.reset();
    }

    [[nodiscard]] iterator find(std::string_view name) {
        const std::size_t at = position(name);
        return at == kNone ? members_.end() : members_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    [[nodiscard]] const_iterator find(std::string_view name) const {
        const std::size_t at = position(name);
        return at == kNone ? members_.end() : members_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    [[nodiscard]] bool contains(std::string_view name) const { return position(name) != kNone; }
    [[nodiscard]] Mapped& at(std::string_view name) {
        const std::size_t found = position(name);
        if (found == kNone) throw std::out_of_range("no member " + std::string(name));
        return members_[found].second;
    }
    [[nodiscard]] const Mapped& at(std::string_view name) const {
        const std::size_t found = position(name);
        if (found == kNone) throw std::out_of_range("no member " + std::string(name));
        return members_[found].second;
    }

    // Adds the member unless the name is there; a later value does not
    // replace an earlier one (as std::unordered_map::emplace).
    std::pair<iterator, bool> emplace(std::string name, Mapped value) {
        if (const iterator found = find(name); found != end()) return {found, false};
        return {append(std::move(name), std::move(value)), true};
    }
    // Replaces the value of a member that is there (keeping its place), or
    // adds it at the end.
    std::pair<iterator, bool> insert_or_assign(std::string name, Mapped value) {
        if (const iterator found = find(name); found != end()) {
            found->second = std::move(value);
            return {found, false};
        }
        return {append(std::move(name), std::move(value)), true};
    }
    Mapped& operator[](const std::string& name) { return insert_or_assign_default(name)->second; }
    // Removes a member; the others keep their order.
    std::size_t erase(std::string_view name) {
        const std::size_t found = position(name);
        if (found == kNone) return 0;
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(found));
        rebuildIndex();
        return 1;
    }

private:
    static constexpr std::size_t kNone = MemberIndex::kNone;
    // Up to this many members a linear search (lengths compared first)
    // beats hashing the name; the request object's 17 then need no index.
    static constexpr std::size_t kIndexFrom = 32;

    [[nodiscard]] std::size_t position(std::string_view name) const {
        if (index_) {
            return index_->find(keyedHash(name),
                                [&](std::size_t at) { return members_[at].first == name; });
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].first == name) return i;
        }
        return kNone;
    }

    iterator append(std::string name, Mapped value) {
        members_.emplace_back(std::move(name), std::move(value));
        if (index_) {
            index_->add(keyedHash(members_.back().first), members_.size() - 1, members_.size());
        } else if (members_.size() > kIndexFrom) {
            rebuildIndex();
        }
        return members_.end() - 1;
    }

    iterator insert_or_assign_default(const std::string& name) {
        if (const iterator found = find(name); found != end()) return found;
        return append(name, Mapped());
    }

    void rebuildIndex() {
        if (members_.size() <= kIndexFrom) {
            index_.reset();
            return;
        }
        index_ = std::make_unique<MemberIndex>(members_.size());
        for (std::size_t i = 0; i < members_.size(); ++i) {
            index_->add(keyedHash(members_[i].first), i, i + 1);
        }
    }

    std::vector<value_type> members_;
    std::unique_ptr<MemberIndex> index_;
};

} // namespace halvix
