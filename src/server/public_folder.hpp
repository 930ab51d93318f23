#pragma once

#include "server/static_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvix::server {

// The public folder as requests see it: a URL path names a file inside
// it, never one outside, opened with its content type and Cache-Control.
class PublicFolder {
public:
    // Development revalidates every time, so an edited file shows at once;
    // production lets caches keep a file `maxAge` seconds (0 when
    // negative), then revalidate it with its ETag.
    PublicFolder(std::filesystem::path folder, bool production, std::int64_t maxAge);

    // The path is percent-decoded first, so a file named with a space or é
    // is found; nothing for "/", a path that would leave the folder, or a
    // file that does not open.
    [[nodiscard]] std::optional<StaticFile> find(const std::string& path) const;

private:
    std::filesystem::path folder_;
    std::string cacheControl_;
};

} // namespace halvix::server
