#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace halvix {

// A growable array that keeps its first `Inline` elements inside the object,
// so small scopes need no allocation of their own. Neither copied nor moved.
template <typename T, std::size_t Inline>
class SmallVector {
public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        clear();
        if (data_ != inlineData()) ::operator delete(data_);
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] T* begin() { return data_; }
    [[nodiscard]] T* end() { return data_ + size_; }
    [[nodiscard]] const T* begin() const { return data_; }
    [[nodiscard]] const T* end() const { return data_ + size_; }
    [[nodiscard]] T& operator[](std::size_t index) { return data_[index]; }
    [[nodiscard]] const T& operator[](std::size_t index) const { return data_[index]; }

    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }

    // Grows to `count` elements (never shrinks), the new ones
    // default-constructed.
    void growTo(std::size_t count) {
        if (count <= size_) return;
        reserve(count);
        std::uninitialized_default_construct(data_ + size_, data_ + count);
        size_ = count;
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) grow(capacity_ * 2);
        T* element = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *element;
    }

    void clear() {
        std::destroy(data_, data_ + size_);
        size_ = 0;
    }

private:
    T* inlineData() { return std::launder(reinterpret_cast<T*>(storage_)); }

    void grow(std::size_t capacity) {
        T* grown = static_cast<T*>(::operator new(capacity * sizeof(T)));
        std::uninitialized_move(data_, data_ + size_, grown);
        std::destroy(data_, data_ + size_);
        if (data_ != inlineData()) ::operator delete(data_);
        data_ = grown;
        capacity_ = capacity;
    }

    alignas(T) unsigned char storage_[Inline * sizeof(T)];
    T* data_ = inlineData();
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

} // namespace halvix
