#include "lang/environment.hpp"

#include "lang/errors.hpp"
#include "lang/name_hash.hpp"

#include <cstring>

namespace halvix {
namespace {

// Below this many names a linear scan beats hashing into a table.
constexpr std::size_t kLinearScanLimit = 8;

constexpr std::size_t kWordSize = sizeof(std::uint64_t);

// Only asked once the hashes agree.
bool sameName(const std::string& stored, std::string_view name) {
    if (stored.size() != name.size()) return false;
    return name.size() <= kWordSize || std::memcmp(stored.data(), name.data(), name.size()) == 0;
}

// The lexer hashes identifiers once; other tokens are hashed here.
std::size_t hashOf(const Token& name) {
    return name.nameHash != 0 ? name.nameHash : hashName(name.lexeme);
}

[[noreturn]] void undefinedVariable(const Token& name) {
    throw RuntimeError("Undefined variable '" + name.lexeme + "'.", name.span);
}

} // namespace

Environment::~Environment() {
    if (registry_ != nullptr) registry_->remove(*this);
}

void Environment::releaseBindings(std::vector<Value>& released) {
    for (Entry& entry : entries_) released.push_back(std::move(entry.binding.value));
    entries_.clear();
    slots_.clear();
}

inline const Environment::Entry* Environment::findHere(std::string_view name,
                                                       std::size_t hash) const {
    if (!slots_.empty()) return findIndexed(name, hash);
    for (const Entry& entry : entries_) {
        if (entry.hash == hash && sameName(entry.name, name)) return &entry;
    }
    return nullptr;
}

const Environment::Entry* Environment::findIndexed(std::string_view name, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t position = slots_[slot];
        if (position == 0) return nullptr;
        const Entry& entry = entries_[position - 1];
        if (entry.hash == hash && sameName(entry.name, name)) return &entry;
    }
}

Binding* Environment::findInChain(std::string_view name, std::size_t hash) const {
    for (const Environment* scope = this; scope != nullptr; scope = scope->enclosing_.get()) {
        if (const Entry* entry = scope->findHere(name, hash)) {
            return const_cast<Binding*>(&entry->binding);
        }
    }
    return nullptr;
}

void Environment::index(std::uint32_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = entries_[entry].hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry + 1;
}

void Environment::rebuildIndex() {
    // Keep the table at most half full so probes stay short.
    std::size_t size = 16;
    while (size < entries_.size() * 2) size *= 2;
    slots_.assign(size, 0);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) index(i);
}

void Environment::define(std::string name, Value value, bool isConst,
                         const std::optional<SourceSpan>& span) {
    const std::size_t hash = hashName(name);
    addBinding(std::move(name), hash, std::move(value), isConst, span.value_or(SourceSpan{}));
}

void Environment::define(const Token& name, Value value, bool isConst) {
    addBinding(name.lexeme, hashOf(name), std::move(value), isConst, name.span);
}

template <typename Name>
void Environment::addBinding(Name&& name, std::size_t hash, Value&& value, bool isConst,
                             const SourceSpan& span) {
    const std::string_view text = name;
    if (!entries_.empty() && findHere(text, hash) != nullptr) {
        throw RuntimeError("Variable '" + std::string(text) + "' is already defined in this scope.",
                           span);
    }
    entries_.emplace_back(std::forward<Name>(name), hash, std::move(value), isConst);
    if (entries_.size() > kLinearScanLimit) {
        if (slots_.size() < entries_.size() * 2) {
            rebuildIndex();
        } else {
            index(static_cast<std::uint32_t>(entries_.size() - 1));
        }
    }
}

void Environment::assign(const Token& name, Value value) {
    Binding* binding = findInChain(name.lexeme, hashOf(name));
    if (binding == nullptr) undefinedVariable(name);
    if (binding->isConst) {
        throw RuntimeError("Cannot reassign constant '" + name.lexeme + "'.", name.span);
    }
    binding->value = std::move(value);
}

Value Environment::get(const Token& name) const { return lookup(name).value; }

const Binding& Environment::lookup(const Token& name) const {
    const Binding* binding = findInChain(name.lexeme, hashOf(name));
    if (binding == nullptr) undefinedVariable(name);
    return *binding;
}

bool Environment::isDefined(std::string_view name) const {
    return findInChain(name, hashName(name)) != nullptr;
}

bool Environment::isDefinedHere(std::string_view name) const {
    return findHere(name, hashName(name)) != nullptr;
}

} // namespace halvix
