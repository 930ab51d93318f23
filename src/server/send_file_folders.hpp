#pragma once

#include "platform/files.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace halvix::server {

// Paths longer than this are refused before the file system sees them.
inline constexpr std::size_t kMaxSentFilePathBytes = 4096;

// What send_file() found at a path.
struct SentFileLookup {
    enum class Outcome : std::uint8_t { Opened, Missing, Refused } outcome = Outcome::Refused;
    std::shared_ptr<const platform::ReadOnlyFile> file; // when Opened
};

// The folders whose files send_file() may send: storage/ of the project
// (uploads included) and the configured ones. A path is resolved (links
// and "..") before it is compared with them, and the file that is opened
// is compared again by where the kernel says it is, so a link swapped in
// between cannot lead out.
class SendFileFolders {
public:
    // `configured` relative to `projectRoot` or absolute; the folders need
    // not exist yet (storage/uploads appears with the first upload).
    SendFileFolders(const std::filesystem::path& projectRoot,
                    const std::vector<std::filesystem::path>& configured);

    // The resolved path when `path` (relative to the project, or absolute)
    // leads inside one of the folders; nothing for an empty path, one with
    // a NUL byte or longer than kMaxSentFilePathBytes, or one leading out.
    // The file need not exist.
    [[nodiscard]] std::optional<std::filesystem::path> confine(std::string_view path) const;

    // The regular file at `path`, opened; Missing when nothing is there,
    // Refused for a path leading out, a folder, a device or a FIFO.
    [[nodiscard]] SentFileLookup open(std::string_view path) const;

private:
    [[nodiscard]] bool holds(const std::filesystem::path& resolved) const;

    std::filesystem::path projectRoot_;
    std::vector<std::filesystem::path> folders_; // absolute, as configured
};

} // namespace halvix::server
