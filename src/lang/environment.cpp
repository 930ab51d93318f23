#include "lang/environment.hpp"

#include "base/keyed_hash.hpp"
#include "lang/errors.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace halvix {
namespace {

const ScopeShape kGlobalShape(ScopeKind::Global);
const ScopeShape kDynamicShape(ScopeKind::Dynamic);

// Scopes come and go with every call and block. Each thread keeps a few
// freed scope blocks for reuse, which is much cheaper than a round trip
// through malloc; a block freed on another thread simply joins that
// thread's cache. The list itself is trivially destructible, so reaching
// it costs no initialisation check; a separate object frees the blocks
// when the thread ends.
class BlockCache {
public:
    // Every block has the size of one Environment, so a cached block and a new one are
    // interchangeable. The list belongs to the calling thread and needs no lock.
    static void* allocate() {
        FreeList& list = tFreeList;
        if (list.head == nullptr) return ::operator new(sizeof(Environment));
        FreeBlock* block = list.head;
        list.head = block->next;
        --list.count;
        return block;
    }

    static void deallocate(void* memory) {
        FreeList& list = tFreeList;
        if (list.count == kCachedBlocks || list.state == State::TornDown) {
            ::operator delete(memory);
            return;
        }
        // The cleaner must be armed before the first block is cached, or nothing would free the
        // list when the thread ends.
        if (list.state == State::Fresh) {
            list.state = State::Armed;
            tCleaner.arm();
        }
        // The link is stored in the freed block itself, so the scope must already be destroyed.
        // The old head is read before the new one replaces it.
        list.head = ::new (memory) FreeBlock{list.head};
        ++list.count;
    }

private:
    static constexpr std::size_t kCachedBlocks = 256;

    struct FreeBlock {
        FreeBlock* next;
    };
    // Fresh until the thread caches its first block; torn down when it
    // ends, after which a freed scope (by a static object at exit) goes
    // straight back to the system.
    enum class State : std::uint8_t { Fresh, Armed, TornDown };
    struct FreeList {
        FreeBlock* head = nullptr;
        std::size_t count = 0;
        State state = State::Fresh;
    };
    struct Cleaner {
        void arm() {} // the first use registers the destructor
        ~Cleaner() {
            FreeList& list = tFreeList;
            // The state changes first, so that scopes freed later on this thread bypass the list.
            // The loop moves the head to the next block before deleting the current one, whose
            // link is unreadable afterwards.
            list.state = State::TornDown;
            while (list.head != nullptr)
                ::operator delete(std::exchange(list.head, list.head->next));
            list.count = 0;
        }
    };

    static thread_local FreeList tFreeList;
    static thread_local Cleaner tCleaner;
};

thread_local BlockCache::FreeList BlockCache::tFreeList;
thread_local BlockCache::Cleaner BlockCache::tCleaner;

} // namespace

void throwUndefinedVariable(const Token& name) {
    throw RuntimeError("Undefined variable '" + name.lexeme + "'.", name.span);
}

void throwAlreadyDefined(const std::string& name, const SourceSpan& span) {
    throw RuntimeError("Variable '" + name + "' is already defined in this scope.", span);
}

void throwConstantReassigned(const Token& name) {
    throw RuntimeError("Cannot reassign constant '" + name.lexeme + "'.", name.span);
}

// The destructor has to run first, since deallocate may write its link over the start of the
// block.
void EnvironmentPtr::destroy(Environment* scope) noexcept {
    scope->~Environment();
    BlockCache::deallocate(scope);
}

long EnvironmentPtr::use_count() const noexcept {
    return scope_ == nullptr ? 0 : scope_->referenceCount();
}

// atomic_ref needs a non-const object, hence the cast; the count is only read. The relaxed load
// gives a snapshot and orders no other memory access.
long Environment::referenceCount() const {
    return static_cast<long>(
        std::atomic_ref(const_cast<std::uint32_t&>(references_)).load(std::memory_order_relaxed));
}

// A given shape wins; without one, a scope with a parent starts from the dynamic shape and one
// without from the global shape. The shape is not copied here, so it must outlive the scope.
Environment::Environment(Environment* enclosing, const ScopeShape* shape)
    : shape_(shape != nullptr       ? shape
             : enclosing != nullptr ? &kDynamicShape
                                    : &kGlobalShape),
      enclosing_(enclosing), holdsEnclosing_(enclosing != nullptr) {
    static std::atomic<std::uint32_t> lastGlobalId{0};
    if (enclosing_ == nullptr) globalId_ = ++lastGlobalId;
    if (holdsEnclosing_) EnvironmentPtr::retain(enclosing_);
    // One slot per name lets an index found in the shape be used on slots_ without a further range
    // check.
    slots_.growTo(shape_->names.size());
}

// The by-value parameter keeps the parent alive until the constructor has taken its own reference.
EnvironmentPtr Environment::make(EnvironmentPtr enclosing, const ScopeShape* shape) {
    return EnvironmentPtr(::new (BlockCache::allocate()) Environment(enclosing.get(), shape));
}

EnvironmentPtr Environment::borrowing(Environment& enclosing, const ScopeShape& shape) {
    return EnvironmentPtr(::new (BlockCache::allocate()) Environment(enclosing, shape));
}

// A frozen scope's chain is held already, and belongs to the image.
void Environment::holdEnclosing() {
    // Goes up the whole chain, since an ancestor may also lack a reference to its parent. A scope
    // that already holds one is skipped and does not end the walk. If c and its parent b both lack
    // one, b and b's parent a each gain a reference.
    for (Environment* scope = this; scope->enclosing_ != nullptr && !scope->frozen_;
         scope = scope->enclosing_) {
        if (scope->holdsEnclosing_) continue;
        scope->holdsEnclosing_ = true;
        EnvironmentPtr::retain(scope->enclosing_);
    }
}

Environment::~Environment() {
    // Leaving the registry comes first, so it never lists a scope whose values are already gone.
    if (registry_ != nullptr) registry_->remove(*this);
    // Releasing the values may free other scopes; the parent goes last.
    slots_.clear();
    ownShape_.reset();
    if (holdsEnclosing_) EnvironmentPtr::release(enclosing_);
}

// The values move to the caller's vector and are not destroyed here, because freeing one could
// free further objects while the slots are still being walked. The slots stay in place but count
// as undefined.
void Environment::releaseBindings(std::vector<Value>& released) {
    for (Binding& binding : slots_) {
        released.push_back(std::move(binding.value));
        binding.defined = false;
    }
}

// Fills an undefined slot or overwrites a replaceable one. Clearing the replaceable mark means
// this works once: the next define of the same name throws, before the binding is touched.
void Environment::defineSlot(std::uint32_t index, Value value, bool isConst,
                             const SourceSpan& span) {
    Binding& binding = slots_[index];
    if (binding.defined && !binding.replaceable) throwAlreadyDefined(slotName(index), span);
    binding.value = std::move(value);
    binding.isConst = isConst;
    binding.defined = true;
    binding.replaceable = false;
}

// Other scopes may share the shape, so the first added name makes a private copy and later names
// go into that copy. The name must not be in the shape yet. Name and slot are added together to
// keep indices and slots in step.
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
    const std::size_t hash = keyedHash(name);
    std::uint32_t index = shape_->names.find(name, hash);
    if (index == SlotNames::kNone) index = addName(name, hash);
    defineSlot(index, std::move(value), isConst, span.value_or(SourceSpan{}));
}

// The token brings its own hash, which must agree with keyedHash for both overloads to find the
// same slot.
void Environment::define(const Token& name, Value value, bool isConst) {
    const std::size_t hash = name.hash();
    std::uint32_t index = shape_->names.find(name.lexeme, hash);
    if (index == SlotNames::kNone) index = addName(name.lexeme, hash);
    defineSlot(index, std::move(value), isConst, name.span);
}

// A name in the shape whose slot is not yet defined counts as absent. If an inner x is still
// undefined and an outer x is 5, a lookup through the chain finds 5.
std::uint32_t Environment::findSlot(std::string_view name, std::size_t hash) const {
    const std::uint32_t index = shape_->names.find(name, hash);
    return index != SlotNames::kNone && slots_[index].defined ? index : SlotNames::kNone;
}

Binding* Environment::findHere(std::string_view name, std::size_t hash) {
    const std::uint32_t index = findSlot(name, hash);
    return index == SlotNames::kNone ? nullptr : &slots_[index];
}

const Binding* Environment::findHere(std::string_view name, std::size_t hash) const {
    // The cast selects the non-const overload, which changes nothing; without it this function
    // would call itself forever.
    return const_cast<Environment*>(this)->findHere(name, hash);
}

// The nearest defined binding wins and hides outer ones. The result is writable although the
// method is const, because assign stores through it.
Binding* Environment::findInChain(std::string_view name, std::size_t hash) const {
    for (const Environment* scope = this; scope != nullptr; scope = scope->enclosing_) {
        if (const Binding* binding = scope->findHere(name, hash)) {
            return const_cast<Binding*>(binding);
        }
    }
    return nullptr;
}

// Never creates a variable. A constant in the nearest scope stops the assignment even if an outer
// scope has a variable of that name.
void Environment::assign(const Token& name, Value value) {
    Binding* binding = findInChain(name.lexeme, name.hash());
    if (binding == nullptr) throwUndefinedVariable(name);
    if (binding->isConst) {
        throwConstantReassigned(name);
    }
    binding->value = std::move(value);
}

Value Environment::get(const Token& name) const { return lookup(name).value; }

// The reference points into a scope's slot, so it must not outlive that scope; get returns a Value
// of its own instead.
const Binding& Environment::lookup(const Token& name) const {
    const Binding* binding = findInChain(name.lexeme, name.hash());
    if (binding == nullptr) throwUndefinedVariable(name);
    return *binding;
}

bool Environment::isDefined(std::string_view name) const {
    return findInChain(name, keyedHash(name)) != nullptr;
}

bool Environment::isDefinedHere(std::string_view name) const {
    return findHere(name, keyedHash(name)) != nullptr;
}

} // namespace halvix
