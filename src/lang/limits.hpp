#pragma once

#include <cstddef>

namespace halvix {

// How deeply expressions and blocks may nest in one source. Real code stays
// far below it; it keeps the recursive parser, the tree walkers and the
// tree's destructor well inside a thread's stack.
inline constexpr int kMaxNestingDepth = 512;

// How deeply arrays and objects may nest in a JSON text. JSON arrives in
// request bodies, so a hostile text must not reach the stack's end.
inline constexpr int kMaxJsonDepth = 512;

// Stack a script call must leave free for whatever runs before the next
// check: a deep expression, a native function, a template render. Calls fail
// with "Maximum call depth exceeded." instead of overflowing. The
// sanitizers' frames are several times larger. Threads that run scripts
// need stacks well above this (the platform's default 8 MB is ample).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackReserve = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kStackReserve = 256 * 1024;
#endif

} // namespace halvix
