#pragma once

#include <cstddef>

namespace halvix {

// How deeply expressions and blocks may nest in one source. Real code stays
// far below it; it keeps the recursive parser, the tree walkers and the
// tree's destructor well inside a thread's stack.
inline constexpr int kMaxNestingDepth = 512;

} // namespace halvix
