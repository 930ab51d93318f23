#pragma once

#include <filesystem>
#include <string_view>

namespace halvix::server {

// The Content-Type of a public file, by its extension (case-sensitive);
// application/octet-stream for one not known.
[[nodiscard]] std::string_view contentTypeFor(const std::filesystem::path& file);

} // namespace halvix::server
