#pragma once

#include <cstddef>

namespace halvix {

// How deeply expressions and blocks may nest in one source. Real code stays
// far below it; it keeps the recursive parser, the compiler, the tree's
// other walks and its destructor well inside a thread's stack.
inline constexpr int kMaxNestingDepth = 512;

// How deeply arrays and objects may nest in a JSON text. JSON arrives in
// request bodies, so a hostile text must not reach the stack's end.
inline constexpr int kMaxJsonDepth = 512;

// How much of an out-of-range JSON number its error quotes: a body of a
// million digits must not reach the log whole.
inline constexpr std::size_t kMaxQuotedJsonNumber = 32;

// The largest string and the most elements or members a script value may
// hold: one request building `s = s + s` in a loop fails with "Value is too
// large." instead of taking the process's memory.
inline constexpr std::size_t kMaxStringBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMaxContainerMembers = 16 * 1024 * 1024;

// Loop steps and calls between two readings of the clock against a time
// budget: frequent enough to stop a runaway loop within a millisecond or
// so, rare enough to cost nothing measurable.
inline constexpr unsigned kStepsPerClockCheck = 4096;

// Stack a script call must leave free for whatever runs before the next
// check: a deep expression, a native function, a template render. Calls fail
// with "Maximum call depth exceeded." instead of overflowing. The
// sanitizers' frames are several times larger (g++ says so with
// __SANITIZE_*__, clang with __has_feature); ThreadSanitizer also records
// at most 65,536 frames of one stack, so under it the reserve keeps the
// deepest recursion an 8 MB stack allows below that. Threads that run
// scripts need stacks well above the reserve (the platform's default 8 MB
// is ample).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVIX_THREAD_SANITIZER 1
#elif __has_feature(address_sanitizer)
#define HALVIX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HALVIX_THREAD_SANITIZER 1
#elif defined(__SANITIZE_ADDRESS__)
#define HALVIX_ADDRESS_SANITIZER 1
#endif

#if defined(HALVIX_THREAD_SANITIZER)
inline constexpr std::size_t kStackReserve = 4 * 1024 * 1024;
#elif defined(HALVIX_ADDRESS_SANITIZER)
inline constexpr std::size_t kStackReserve = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kStackReserve = 256 * 1024;
#endif

} // namespace halvix
