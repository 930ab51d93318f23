#pragma once

#include <cstddef>

namespace halvix::platform {

// Bytes of stack left below the caller on the current thread. The thread's
// stack bounds are read once per thread.
[[nodiscard]] std::size_t remainingStack();

} // namespace halvix::platform
