#pragma once

#include <cstddef>

namespace halvix::platform {

// Fills `out` from the kernel's secure random source (getrandom(2)),
// waiting, once after boot, until it is seeded. Throws std::runtime_error
// when the source cannot be read.
void fillSecureRandom(void* out, std::size_t count);

} // namespace halvix::platform
