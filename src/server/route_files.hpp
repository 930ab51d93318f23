#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {

// The .hvx files under `folder`, recursively, in path order; empty when
// the folder is missing.
[[nodiscard]] std::vector<std::filesystem::path>
listSourceFiles(const std::filesystem::path& folder);
// Whether a source text declares routes: its first line of code is not
// markup and some line starts with "route ".
[[nodiscard]] bool isRouteFile(std::string_view text);

} // namespace halvix::server
