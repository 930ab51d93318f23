#pragma once

#include <filesystem>
#include <string_view>

namespace halvix {

// Where a project's folders and files are. Every path is absolute.
struct ProjectLayout {
    std::filesystem::path root;
    std::filesystem::path configFile;
    std::filesystem::path appPath;
    std::filesystem::path viewsPath;
    std::filesystem::path publicPath;
};

// Where the parts of a build output folder are.
struct BuildLayout {
    std::filesystem::path root;
    std::filesystem::path outputPath;
    std::filesystem::path configFile;
    std::filesystem::path appPath;
    std::filesystem::path viewsPath;
    std::filesystem::path publicPath;
    std::filesystem::path manifestFile;
};

// Requires the app and views folders; the public folder may be missing.
[[nodiscard]] ProjectLayout makeProjectLayout(const std::filesystem::path& root,
                                              std::string_view appDir, std::string_view viewsDir,
                                              std::string_view publicDir);
// Requires the output folder with its app and views folders.
[[nodiscard]] BuildLayout makeBuildLayout(const std::filesystem::path& root,
                                          std::string_view outputDir);

// The failures of these helpers are std::runtime_errors whose message ends
// with the path.
void requireDirectory(const std::filesystem::path& path, std::string_view label);
// Creates the folder with every missing parent unless it exists.
void ensureDirectory(const std::filesystem::path& path);
// Writes the whole file in binary, creating its parent folders.
void writeTextFile(const std::filesystem::path& path, std::string_view content);
// The same, the file never more open than `limit` (a copy's source): its
// permission bits are those of `limit` that the umask leaves, set before
// any content is written.
void writeTextFile(const std::filesystem::path& path, std::string_view content,
                   std::filesystem::perms limit);
// The permission bits of a file (links followed); all of them when the
// file system cannot say, which leaves a copy to the umask.
[[nodiscard]] std::filesystem::perms permissionsOf(const std::filesystem::path& path);

// Whether `inner` is `outer` or lies below it, comparing whole components.
[[nodiscard]] bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The messages of copyFolderFiles, each followed by the path concerned.
struct CopyFailures {
    std::string_view walk;       // a folder cannot be walked
    std::string_view read;       // a file cannot be read
    std::string_view brokenLink; // a link leads nowhere; "<link> -> <its target>" follows
    std::string_view linkLoop;   // a linked folder holds the copy or the link itself
};
// Copies every regular file under `source` to the same relative path under
// `target`, following links: a link is copied as the file or folder it
// leads to, under its own name, wherever that lies. A copy is never more
// open than its source. Folders without files are not reproduced.
void copyFolderFiles(const std::filesystem::path& source, const std::filesystem::path& target,
                     const CopyFailures& failures);

} // namespace halvix
