#include "server/public_folder.hpp"

#include "platform/files.hpp"
#include "server/mime_types.hpp"
#include "server/url_path.hpp"

#include <algorithm>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

std::string cacheControlFor(bool production, std::int64_t maxAge) {
    if (!production) return "no-cache";
    return "public, max-age=" + std::to_string(std::max<std::int64_t>(maxAge, 0)) +
           ", must-revalidate";
}

// The path below the public folder that a URL path names, decoded and
// normalised; nothing for "/", a bad escape, or a path that would leave
// the folder (absolute once decoded, or climbing out with "..").
std::optional<fs::path> publicRelativePath(const std::string& path) {
    if (path.empty() || path == "/") return std::nullopt;
    const std::optional<std::string> decoded = decodeUrlPath(path);
    if (!decoded) return std::nullopt;
    fs::path relative = fs::path(decoded->substr(1)).lexically_normal();
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
    }
    for (const fs::path& component : relative) {
        if (component == "..") return std::nullopt;
    }
    return relative;
}

} // namespace

PublicFolder::PublicFolder(fs::path folder, bool production, std::int64_t maxAge)
    : folder_(std::move(folder)), cacheControl_(cacheControlFor(production, maxAge)) {}

std::optional<StaticFile> PublicFolder::find(const std::string& path) const {
    const std::optional<fs::path> relative = publicRelativePath(path);
    if (!relative) return std::nullopt;
    const fs::path file = folder_ / *relative;
    // A path without an extension mostly names a route, not a file: asking
    // whether the file is there costs much less than failing to open it.
    if (!relative->has_extension() && !platform::isRegularFile(file)) return std::nullopt;
    std::optional<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::open(file);
    if (!opened) return std::nullopt;
    return StaticFile{std::string(contentTypeFor(file)),
                      std::make_shared<const platform::ReadOnlyFile>(std::move(*opened)),
                      cacheControl_};
}

} // namespace halvix::server
