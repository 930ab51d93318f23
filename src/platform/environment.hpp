#pragma once

#include <optional>
#include <string>

namespace halvix::platform {

// The process's environment variable `name`; nothing when it is unset or
// set to the empty string, as an empty PORT= in a unit file means "none".
// Read at start-up only: getenv is not safe against a concurrent setenv.
[[nodiscard]] std::optional<std::string> environmentVariable(const std::string& name);

} // namespace halvix::platform
