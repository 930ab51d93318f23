#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvix::platform {

// The whole file's bytes, or nothing when it cannot be opened or read
// (a folder, a missing file, no permission).
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path);

} // namespace halvix::platform
