#include "lang/environment.hpp"

#include "lang/errors.hpp"
#include "lang/name_hash.hpp"

#include <atomic>

namespace halvix {
namespace {

const ScopeShape kGlobalShape(ScopeKind::Global);
const ScopeShape kDynamicShape(ScopeKind::Dynamic);

// The lexer hashes identifiers once; other tokens are hashed here.
std::size_t hashOf(const Token& name) {
    return name.nameHash != 0 ? name.nameHash : hashName(name.lexeme);
}

[[noreturn]] void undefinedVariable(const Token& name) {
    throw RuntimeError("Undefined variable '" + name.lexeme + "'.", name.span);
}

[[noreturn]] void alreadyDefined(const std::string& name, const SourceSpan& span) {
    throw RuntimeError("Variable '" + name + "' is already defined in this scope.", span);
}

} // namespace

Environment::Environment(EnvironmentPtr enclosing, const ScopeShape& shape)
    : shape_(&shape), enclosing_(std::move(enclosing)) {
    const std::size_t count = shape.names.size();
    slots_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) slots_.emplace_back();
}

Environment::Environment(EnvironmentPtr enclosing)
    : shape_(enclosing ? &kDynamicShape : &kGlobalShape), enclosing_(std::move(enclosing)) {
    static std::atomic<std::uint32_t> lastGlobalId{0};
    if (!enclosing_) globalId_ = ++lastGlobalId;
}

Environment::~Environment() {
    if (registry_ != nullptr) registry_->remove(*this);
}

void Environment::releaseBindings(std::vector<Value>& released) {
    for (Binding& binding : slots_) {
        released.push_back(std::move(binding.value));
        binding.defined = false;
    }
}

void Environment::defineSlot(std::uint32_t index, Value value, bool isConst,
                             const SourceSpan& span) {
    Binding& binding = slots_[index];
    if (binding.defined) alreadyDefined(slotName(index), span);
    binding.value = std::move(value);
    binding.isConst = isConst;
    binding.defined = true;
}

std::uint32_t Environment::addName(const std::string& name, std::size_t hash) {
    if (!ownShape_) {
        ownShape_ = std::make_unique<ScopeShape>(*shape_);
        shape_ = ownShape_.get();
    }
    const std::uint32_t index = ownShape_->names.add(name, hash);
    slots_.emplace_back();
    return index;
}

void Environment::define(const std::string& name, Value value, bool isConst,
                         const std::optional<SourceSpan>& span) {
    const std::size_t hash = hashName(name);
    std::uint32_t index = shape_->names.find(name, hash);
    if (index == SlotNames::kNone) index = addName(name, hash);
    defineSlot(index, std::move(value), isConst, span.value_or(SourceSpan{}));
}

void Environment::define(const Token& name, Value value, bool isConst) {
    const std::size_t hash = hashOf(name);
    std::uint32_t index = shape_->names.find(name.lexeme, hash);
    if (index == SlotNames::kNone) index = addName(name.lexeme, hash);
    defineSlot(index, std::move(value), isConst, name.span);
}

std::uint32_t Environment::findSlot(std::string_view name, std::size_t hash) const {
    const std::uint32_t index = shape_->names.find(name, hash);
    return index != SlotNames::kNone && slots_[index].defined ? index : SlotNames::kNone;
}

Binding* Environment::findHere(std::string_view name, std::size_t hash) {
    const std::uint32_t index = findSlot(name, hash);
    return index == SlotNames::kNone ? nullptr : &slots_[index];
}

const Binding* Environment::findHere(std::string_view name, std::size_t hash) const {
    return const_cast<Environment*>(this)->findHere(name, hash);
}

Binding* Environment::findInChain(std::string_view name, std::size_t hash) const {
    for (const Environment* scope = this; scope != nullptr; scope = scope->enclosing_.get()) {
        if (const Binding* binding = scope->findHere(name, hash)) {
            return const_cast<Binding*>(binding);
        }
    }
    return nullptr;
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
