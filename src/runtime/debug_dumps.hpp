#pragma once

namespace halvix {

// What a developer asks to see of each source as it loads, before it runs:
// its syntax tree (--debug-ast), then the bytecode of its functions
// (--debug-bytecode).
struct DebugDumps {
    bool ast = false;
    bool bytecode = false;
};

} // namespace halvix
