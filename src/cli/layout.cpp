#include "cli/layout.hpp"

#include "platform/files.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view message, const fs::path& path) {
    throw std::runtime_error(std::string(message) + path.string());
}

} // namespace

// The folder names are joined with `/` of std::filesystem::path, so an absolute `appDir` replaces
// `root` instead of being appended to it.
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

// fs::status follows links, so a link to a folder counts as a folder here.
void ensureDirectory(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) return;
        fail("Expected a directory path but found a file: ", path);
    }
    // A false result without an error means nothing was created, which counts as a failure because
    // the path was missing just above.
    if (!fs::create_directories(path, error) || error) fail("Failed to create directory: ", path);
}

void writeTextFile(const fs::path& path, std::string_view content) {
    // A bare file name such as "a.txt" has no parent path, and there is then no folder to create.
    if (path.has_parent_path()) ensureDirectory(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) fail("Failed to open file for writing: ", path);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing before the check brings a late error, such as a full disk, into the stream state;
    // the destructor would swallow it.
    file.flush();
    if (!file) fail("Failed to write file: ", path);
}

void copyFolderFiles(const fs::path& source, const fs::path& target, const CopyFailures& failures) {
    const bool walked = platform::forEachRegularFile(source, [&](const fs::path& file) {
        std::error_code error;
        const fs::path relative = fs::relative(file, source, error);
        if (error || relative.empty()) fail(failures.relative, file);
        writeTextFile(target / relative, platform::readWholeFileOr(file, failures.read));
    });
    if (!walked) fail(failures.walk, source);
}

} // namespace halvix
