#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvix {

struct InstallResult {
    std::string name;
    std::filesystem::path path;
    bool placeholder = false;
};

// `halvix install <source>`: a local folder or file copied under
// packages/<name>, or a placeholder package; the name is added to the
// configuration's "packages". Nothing is downloaded.
[[nodiscard]] InstallResult installPackage(const std::string& source);
// "Auth Helpers" gives "auth-helpers", "@scope/ui-kit" gives "ui-kit".
[[nodiscard]] std::string packageNameFrom(std::string_view source);
// Adds the name to "packages" and rewrites the configuration.
void registerPackage(const std::string& name);

} // namespace halvix
