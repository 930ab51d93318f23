#include "server/send_file_folders.hpp"

#include <algorithm>
#include <system_error>

namespace halvix::server {
namespace fs = std::filesystem;
namespace {

// Whether `path` is below `folder` (both resolved), not the folder itself.
bool isBelow(const fs::path& path, const fs::path& folder) {
    const auto [inFolder, inPath] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return inFolder == folder.end() && inPath != path.end();
}

bool isAcceptablePath(std::string_view path) {
    return !path.empty() && path.size() <= kMaxSentFilePathBytes &&
           path.find('\0') == std::string_view::npos;
}

} // namespace

SendFileFolders::SendFileFolders(const fs::path& projectRoot,
                                 const std::vector<fs::path>& configured)
    : projectRoot_(projectRoot) {
    folders_.push_back(projectRoot / "storage");
    for (const fs::path& folder : configured) folders_.push_back(projectRoot / folder);
}

// Each folder is resolved at each look: it may be made, or moved, after
// the server started.
bool SendFileFolders::holds(const fs::path& resolved) const {
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& folder) {
        std::error_code error;
        const fs::path real = fs::canonical(folder, error);
        return !error && isBelow(resolved, real);
    });
}

std::optional<fs::path> SendFileFolders::confine(std::string_view path) const {
    if (!isAcceptablePath(path)) return std::nullopt;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(projectRoot_ / fs::path(path), error);
    // No name at the end ("storage/a.txt/.." leaves "storage/"): a folder.
    if (error || !resolved.has_filename() || !holds(resolved)) return std::nullopt;
    return resolved;
}

SentFileLookup SendFileFolders::open(std::string_view path) const {
    using Outcome = SentFileLookup::Outcome;
    const std::optional<fs::path> resolved = confine(path);
    if (!resolved) return {};
    std::optional<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::open(*resolved);
    if (!opened) {
        std::error_code error;
        const bool missing = !fs::exists(fs::symlink_status(*resolved, error));
        return {missing ? Outcome::Missing : Outcome::Refused, nullptr};
    }
    const std::optional<fs::path> real = opened->realPath();
    if (!real || !holds(*real)) return {};
    return {Outcome::Opened, std::make_shared<const platform::ReadOnlyFile>(std::move(*opened))};
}

} // namespace halvix::server
