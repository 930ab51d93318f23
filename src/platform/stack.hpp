#pragma once

#include <cstddef>
#include <cstdint>

namespace halvix::platform {

// The lowest usable address of the calling thread's stack (stacks grow
// down), above its guard page; 0 when the bounds cannot be read.
[[nodiscard]] std::uintptr_t stackLowEnd();

// Bytes of stack left below the caller on the current thread. Inline: the
// interpreter asks on every call. The bounds are read once per thread.
[[nodiscard]] inline std::size_t remainingStack() {
    thread_local const std::uintptr_t lowEnd = stackLowEnd();
    // The frame address is on the real stack even where a sanitizer moves
    // locals elsewhere.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > lowEnd ? here - lowEnd : 0;
}

} // namespace halvix::platform
