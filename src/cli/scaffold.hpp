#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvix {

// `halvix create <name>`: the absolute path of the new starter project.
[[nodiscard]] std::filesystem::path createProject(const std::string& name);
// The working directory joined with a relative name.
[[nodiscard]] std::filesystem::path projectPathFor(const std::string& name);
// "my-first_app" gives "My First App"; "Halvix App" when nothing remains.
[[nodiscard]] std::string projectDisplayName(const std::filesystem::path& folder);
// Backslash, double quote, line feed and tab escaped for a string literal.
[[nodiscard]] std::string escapeForLiteral(std::string_view text);

} // namespace halvix
