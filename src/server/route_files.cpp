#include "server/route_files.hpp"

#include "base/fail.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <utility>

namespace halvix::server {
namespace fs = std::filesystem;

std::vector<fs::path> listSourceFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!platform::isDirectory(folder)) return files;
    const bool walked = platform::forEachRegularFile(folder, [&](const fs::path& file) {
        if (file.extension() == ".hvx") files.push_back(file);
    });
    if (!walked) fail("Unable to inspect templates in: " + folder.string());
    std::sort(files.begin(), files.end());
    return files;
}

bool isRouteFile(std::string_view text) {
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.starts_with("//")) continue;
        if (std::exchange(first, false) && (line.starts_with("<") || line.starts_with("extend ") ||
                                            line.starts_with("section "))) {
            return false;
        }
        if (line.starts_with("route ")) return true;
    }
    return false;
}

} // namespace halvix::server
