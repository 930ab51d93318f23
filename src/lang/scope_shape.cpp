/*
 * Gives each name of a scope a dense slot number, in order of arrival, and finds it again by hash
 * and text. Up to eight names are scanned in order; the ninth brings in a linear-probing table.
 * Every lookup must hash a name the same way as when it was added.
 */
#include "lang/scope_shape.hpp"

namespace halvix {
namespace {

// Below this many names a linear scan beats hashing into a table.
constexpr std::size_t kLinearScanLimit = 8;

} // namespace

std::uint32_t SlotNames::find(std::string_view name, std::size_t hash) const {
    if (table_.empty()) {
        for (std::uint32_t slot = 0; slot < names_.size(); ++slot) {
            if (hashes_[slot] == hash && names_[slot] == name) return slot;
        }
        return kNone;
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t entry = table_[at];
        // Zero marks a free entry, so it ends the probe. The table has at least two entries per
        // name, so one is always reached.
        if (entry == 0) return kNone;
        if (hashes_[entry - 1] == hash && names_[entry - 1] == name) return entry - 1;
    }
}

std::uint32_t SlotNames::add(std::string name, std::size_t hash) {
    const auto slot = static_cast<std::uint32_t>(names_.size());
    names_.push_back(std::move(name));
    hashes_.push_back(hash);
    if (names_.size() > kLinearScanLimit) {
        // The ninth name finds no table and builds one of 32 entries, as 16 is below 18; the
        // seventeenth needs 34 and gets 64.
        if (table_.size() < names_.size() * 2) {
            rebuildIndex();
        } else {
            index(slot);
        }
    }
    return slot;
}

std::uint32_t SlotNames::intern(const std::string& name, std::size_t hash) {
    const std::uint32_t slot = find(name, hash);
    return slot != kNone ? slot : add(name, hash);
}

void SlotNames::index(std::uint32_t slot) {
    const std::size_t mask = table_.size() - 1;
    std::size_t at = hashes_[slot] & mask;
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = slot + 1;
}

void SlotNames::rebuildIndex() {
    // At most half full, so probes stay short.
    std::size_t size = 16;
    while (size < names_.size() * 2) size *= 2;
    table_.assign(size, 0);
    for (std::uint32_t slot = 0; slot < names_.size(); ++slot) index(slot);
}

} // namespace halvix
