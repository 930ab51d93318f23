#include "platform/stack.hpp"

#include <pthread.h>

namespace halvix::platform {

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

} // namespace halvix::platform
