#pragma once

#include "cli/options.hpp"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace halvix {

struct BuildResult {
    std::filesystem::path outputPath;
    std::vector<std::string> routes;
    std::vector<std::string> views;
    std::vector<std::string> assets;
};

// `halvix build`: copies app, views and public into the output folder with
// a production configuration, loads it exactly as `serve` would, and
// writes the three manifests.
[[nodiscard]] BuildResult buildProject(const BuildOptions& options, std::istream& in,
                                       std::ostream& out);
// Copies every regular file under `source`, links followed (nothing when
// `source` is missing).
void copyBuildInput(const std::filesystem::path& source, const std::filesystem::path& destination);
// "/" + each file's path under `folder`, with "/" separators, sorted.
[[nodiscard]] std::vector<std::string> listBuiltAssets(const std::filesystem::path& folder);

} // namespace halvix
