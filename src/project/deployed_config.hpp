#pragma once

#include "lang/value.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace halvix {

// The configuration `serve` and `migrate` both read, so the server and its
// database never disagree: the copy `halvix build` wrote when there is a
// build, else the project's halvix.config.json. A change to the project's
// file reaches both with the next build.
struct DeployedConfiguration {
    std::filesystem::path file;
    Value config; // loaded from `file`
    // When the project's file differs from the copy in more than "env"
    // (which the build sets): the line that says the copy is used.
    std::optional<std::string> warning;
};

// Fails as loadJsonObjectFile does when a file that exists cannot be read.
[[nodiscard]] DeployedConfiguration
loadDeployedConfiguration(const std::filesystem::path& projectFile,
                          const std::filesystem::path& buildFile);

} // namespace halvix
