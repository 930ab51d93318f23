#pragma once

#include <stdexcept>
#include <string>

namespace halvix {

// Throws the standard runtime error whose message is the whole text the
// user sees; the boundary that catches it prints or serves it as it is.
[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

} // namespace halvix
