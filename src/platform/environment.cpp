#include "platform/environment.hpp"

#include <cstdlib>

namespace halvix::platform {

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

} // namespace halvix::platform
