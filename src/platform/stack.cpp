#include "platform/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace halvix::platform {
namespace {

// The lowest usable address of this thread's stack (stacks grow down).
std::uintptr_t stackLowEnd() {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int status = ::pthread_attr_getstack(&attributes, &low, &size);
    ::pthread_attr_destroy(&attributes);
    if (status != 0) return 0;
    // Keep clear of the guard page at the very bottom.
    return reinterpret_cast<std::uintptr_t>(low) + 4096;
}

} // namespace

std::size_t remainingStack() {
    thread_local const std::uintptr_t lowEnd = stackLowEnd();
    // The frame address is on the real stack even where a sanitizer moves
    // locals elsewhere.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > lowEnd ? here - lowEnd : 0;
}

} // namespace halvix::platform
