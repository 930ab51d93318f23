#include "project/layout.hpp"

#include "platform/files.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace halvix {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view message, const fs::path& path) {
    throw std::runtime_error(std::string(message) + path.string());
}

// Before the content: a secret copied from a 0600 file is never readable
// by others, not even for a moment.
void narrowPermissions(const fs::path& path, fs::perms limit) {
    std::error_code error;
    const fs::perms created = fs::status(path, error).permissions();
    if (!error) fs::permissions(path, created & limit & fs::perms::all, error);
    if (error) fail("Failed to set the permissions of: ", path);
}

} // namespace

ProjectLayout makeProjectLayout(const fs::path& root, std::string_view appDir,
                                std::string_view viewsDir, std::string_view publicDir) {
    ProjectLayout layout{root, root / "halvix.config.json", root / appDir, root / viewsDir,
                         root / publicDir};
    requireDirectory(layout.appPath, "app");
    requireDirectory(layout.viewsPath, "views");
    return layout;
}

BuildLayout makeBuildLayout(const fs::path& root, std::string_view outputDir) {
    const fs::path output = root / outputDir;
    BuildLayout layout{root,
                       output,
                       output / "halvix.config.json",
                       output / "app",
                       output / "views",
                       output / "public",
                       output / "halvix.build.json"};
    requireDirectory(layout.outputPath, "build output");
    requireDirectory(layout.appPath, "built app");
    requireDirectory(layout.viewsPath, "built views");
    return layout;
}

void requireDirectory(const fs::path& path, std::string_view label) {
    if (!platform::isDirectory(path)) {
        fail("Expected " + std::string(label) + " directory at: ", path);
    }
}

void ensureDirectory(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) return;
        fail("Expected a directory path but found a file: ", path);
    }
    if (!fs::create_directories(path, error) || error) fail("Failed to create directory: ", path);
}

void writeTextFile(const fs::path& path, std::string_view content) {
    writeTextFile(path, content, fs::perms::all);
}

void writeTextFile(const fs::path& path, std::string_view content, fs::perms limit) {
    if (path.has_parent_path()) ensureDirectory(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) fail("Failed to open file for writing: ", path);
    if ((limit & fs::perms::all) != fs::perms::all) narrowPermissions(path, limit);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.flush();
    if (!file) fail("Failed to write file: ", path);
}

fs::perms permissionsOf(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return error || !fs::exists(status) ? fs::perms::all : status.permissions() & fs::perms::all;
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
    const auto [innerEnd, outerEnd] =
        std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
    return outerEnd == outer.end();
}

namespace {

// One copy of a folder tree with its links followed. A linked folder that
// holds a folder being copied (or the copy itself) would be copied without
// end, so it stops the copy instead.
class FolderCopy {
public:
    FolderCopy(const fs::path& target, const CopyFailures& failures)
        : copy_(fs::weakly_canonical(target)), failures_(failures) {}

    void copyFolder(const fs::path& source, const fs::path& target) {
        std::error_code error;
        walking_.push_back(fs::canonical(source, error));
        fs::directory_iterator entries(source, fs::directory_options::skip_permission_denied,
                                       error);
        for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
            copyEntry(entries->path(), target / entries->path().filename());
        }
        if (error) fail(failures_.walk, source);
        walking_.pop_back();
    }

private:
    void copyEntry(const fs::path& path, const fs::path& target) {
        std::error_code error;
        const bool link = fs::is_symlink(fs::symlink_status(path, error));
        const fs::file_status status = fs::status(path, error);
        if (link && !fs::exists(status)) failOnLink(failures_.brokenLink, path);
        if (fs::is_directory(status)) {
            if (link) refuseLoop(path);
            copyFolder(path, target);
        } else if (fs::is_regular_file(status)) {
            writeTextFile(target, platform::readWholeFileOr(path, failures_.read),
                          status.permissions());
        }
    }

    void refuseLoop(const fs::path& link) const {
        std::error_code error;
        const fs::path folder = fs::canonical(link, error);
        if (error) failOnLink(failures_.brokenLink, link);
        const bool loops =
            isWithin(folder, copy_) || isWithin(copy_, folder) ||
            std::any_of(walking_.begin(), walking_.end(),
                        [&](const fs::path& walked) { return isWithin(walked, folder); });
        if (loops) failOnLink(failures_.linkLoop, link);
    }

    [[noreturn]] static void failOnLink(std::string_view message, const fs::path& link) {
        std::error_code error;
        const fs::path target = fs::read_symlink(link, error);
        throw std::runtime_error(std::string(message) + platform::displayPath(link) + " -> " +
                                 target.string());
    }

    fs::path copy_; // canonical
    const CopyFailures& failures_;
    std::vector<fs::path> walking_; // canonical, outermost first
};

} // namespace

void copyFolderFiles(const fs::path& source, const fs::path& target, const CopyFailures& failures) {
    FolderCopy(target, failures).copyFolder(source, target);
}

} // namespace halvix
