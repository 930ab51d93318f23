#include "server/url_path.hpp"

#include "base/text.hpp"

namespace halvix::server {

std::optional<std::string> decodeUrlPath(std::string_view text) {
    std::optional<std::string> decoded = percentDecode(text, PlusSign::Stays);
    if (decoded && decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

} // namespace halvix::server
