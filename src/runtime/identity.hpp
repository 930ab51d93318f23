#pragma once

#include <string_view>

namespace halvix {

// Shown by --version, info, the server banners and the build manifest.
inline constexpr std::string_view kRuntimeName = "Halvix Runtime";
inline constexpr std::string_view kRuntimeVersion = "786.0.0";

} // namespace halvix
