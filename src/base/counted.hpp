#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

namespace halvix {

template <typename T>
class Ref;

// The base of a class whose objects keep their own reference count, so a
// Ref to one is a single pointer and a Ref<Derived> converts to a
// Ref<Base>. A copy of such an object is a new object: no references yet.
class RefCounted {
public:
    RefCounted(const RefCounted&) noexcept {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }

protected:
    // An object that lives as long as the program (a static one) is not
    // counted at all, so threads that share it never write to it.
    enum class Lifetime : bool { Counted, Program };

    RefCounted() noexcept = default;
    explicit RefCounted(Lifetime lifetime) noexcept
        : references_(lifetime == Lifetime::Program ? kUncounted : 0) {}
    virtual ~RefCounted() = default;

private:
    template <typename>
    friend class Ref;

    // The last reference has gone. Frees the object; one that lives inside
    // another object, or for the whole program, says so here instead.
    virtual void lastReferenceGone() const noexcept { delete this; }

    // What a program-long object's count stays at: any holder sees it held
    // from elsewhere.
    static constexpr std::size_t kUncounted = std::numeric_limits<long>::max();

    mutable std::atomic<std::size_t> references_{0};
};

namespace detail {

// Whether the process has only ever had one thread. Counts then change by
// plain loads and stores, as libstdc++'s shared_ptr does; creating the
// first other thread ends this, and what it sees of the counts is ordered
// by its creation.
inline bool singleThreaded() noexcept { return __libc_single_threaded != 0; }

// Any other type is counted in a cell that holds the count before it.
template <typename T>
struct RefCell {
    template <typename... Arguments>
    explicit RefCell(Arguments&&... arguments) : payload(std::forward<Arguments>(arguments)...) {}

    std::atomic<std::size_t> references{1};
    T payload;
};

} // namespace detail

// A counted reference, like std::shared_ptr but one pointer wide, with no
// weak references and no aliasing. Counts are atomic once the process has
// threads, since they share the objects of a frozen program image: taking
// a reference needs no ordering, dropping the last one must see every
// other holder's writes.
// Like std::shared_ptr, T may be incomplete where a Ref is only declared.
template <typename T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Another reference to an object that keeps its own count.
    explicit Ref(T* object) noexcept : cell_(object) {
        static_assert(countsItself());
        retain();
    }
    // The first reference to a new object that keeps its own count, made
    // where no other thread can see it yet (so counting needs no atomic write).
    [[nodiscard]] static Ref adoptNew(T* object) noexcept {
        static_assert(countsItself());
        return Ref(object, Adopt{});
    }
    Ref(const Ref& other) noexcept : cell_(other.cell_) { retain(); }
    Ref(Ref&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    template <typename Derived>
    requires(!std::same_as<Derived, T> && std::convertible_to<Derived*, T*>)
        Ref(const Ref<Derived>& other)
    noexcept : cell_(static_cast<T*>(other.get())) {
        static_assert(countsItself());
        retain();
    }
    template <typename Derived>
    requires(!std::same_as<Derived, T> && std::convertible_to<Derived*, T*>)
        Ref(Ref<Derived>&& other)
    noexcept : cell_(static_cast<T*>(other.get())) {
        static_assert(countsItself());
        other.cell_ = nullptr;
    }
    Ref& operator=(Ref other) noexcept {
        std::swap(cell_, other.cell_);
        return *this;
    }
    ~Ref() { release(); }

    [[nodiscard]] T* get() const noexcept { return cell_ != nullptr ? &**this : nullptr; }
    [[nodiscard]] T& operator*() const noexcept {
        if constexpr (countsItself()) {
            return *static_cast<T*>(cell_);
        } else {
            return static_cast<detail::RefCell<T>*>(cell_)->payload;
        }
    }
    [[nodiscard]] T* operator->() const noexcept { return &**this; }
    explicit operator bool() const noexcept { return cell_ != nullptr; }
    friend bool operator==(const Ref& left, const Ref& right) noexcept {
        return left.cell_ == right.cell_;
    }

    // How many references there are (an exact count only while no other
    // thread can take or drop one).
    [[nodiscard]] long use_count() const noexcept {
        return cell_ != nullptr ? static_cast<long>(count().load(std::memory_order_relaxed)) : 0;
    }
    void reset() noexcept {
        release();
        cell_ = nullptr;
    }

private:
    template <typename>
    friend class Ref;
    template <typename U, typename... Arguments>
    friend Ref<U> makeRef(Arguments&&... arguments);

    // Asked only in bodies, where T is complete: asking in a constraint
    // would tie the answer to where the first use stands.
    static constexpr bool countsItself() { return std::derived_from<T, RefCounted>; }

    struct Adopt {};
    Ref(void* cell, Adopt) noexcept : cell_(cell) {
        if constexpr (countsItself()) count().store(1, std::memory_order_relaxed);
    }

    [[nodiscard]] std::atomic<std::size_t>& count() const noexcept {
        if constexpr (countsItself()) {
            return static_cast<const RefCounted*>(static_cast<T*>(cell_))->references_;
        } else {
            return static_cast<detail::RefCell<T>*>(cell_)->references;
        }
    }

    static constexpr bool isUncounted(std::size_t held) noexcept {
        if constexpr (countsItself()) {
            return held == RefCounted::kUncounted;
        } else {
            return false;
        }
    }

    void retain() const noexcept {
        if (cell_ == nullptr) return;
        std::atomic<std::size_t>& references = count();
        const std::size_t held = references.load(std::memory_order_relaxed);
        if (isUncounted(held)) return;
        if (detail::singleThreaded()) {
            references.store(held + 1, std::memory_order_relaxed);
        } else {
            references.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // The last reference drops without an atomic write, as libstdc++'s
    // shared_ptr does: while it is the only one, no thread can copy it.
    void release() noexcept {
        if (cell_ == nullptr) return;
        std::atomic<std::size_t>& references = count();
        const std::size_t held = references.load(std::memory_order_acquire);
        if (isUncounted(held)) return;
        if (held == 1) {
            if constexpr (countsItself()) references.store(0, std::memory_order_relaxed);
        } else if (detail::singleThreaded()) {
            references.store(held - 1, std::memory_order_relaxed);
            return;
        } else if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        if constexpr (countsItself()) {
            static_cast<const RefCounted*>(static_cast<T*>(cell_))->lastReferenceGone();
        } else {
            delete static_cast<detail::RefCell<T>*>(cell_);
        }
    }

    // The object itself when it counts itself, else its cell.
    void* cell_ = nullptr;
};

// A new object under its first reference, as std::make_shared.
template <typename T, typename... Arguments>
[[nodiscard]] Ref<T> makeRef(Arguments&&... arguments) {
    using Cell = std::conditional_t<Ref<T>::countsItself(), T, detail::RefCell<T>>;
    return Ref<T>(new Cell(std::forward<Arguments>(arguments)...), typename Ref<T>::Adopt{});
}

} // namespace halvix
