#pragma once

#include "lang/ast.hpp"

#include <string>
#include <vector>

namespace halvix {

// Appends the source of every html block in `statements`, in source order,
// for template precompilation. A component's html is a template of its own,
// not a block in code, and is left out.
void collectHtmlBlockSources(const StmtList& statements, std::vector<std::string>& sources);

} // namespace halvix
