#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvix::platform {

// The whole file's bytes, or a std::runtime_error `failure` + the path when
// it cannot be opened or read (a folder, a missing file, no permission).
[[nodiscard]] std::string readWholeFileOr(const std::filesystem::path& path,
                                          std::string_view failure);

// A regular file opened for reading, closed when the last holder lets it
// go; its size and modification time are those it had when opened, so a
// response built from them stays consistent with the bytes it sends.
class ReadOnlyFile {
public:
    // Nothing when `path` is not a regular file that can be opened. A FIFO
    // or a device is refused without waiting for a writer.
    [[nodiscard]] static std::optional<ReadOnlyFile> open(const std::filesystem::path& path);
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    [[nodiscard]] int descriptor() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Nanoseconds since 1970-01-01 UTC.
    [[nodiscard]] std::int64_t modifiedNanoseconds() const { return modifiedNs_; }
    // `count` bytes from `offset`; a std::runtime_error when they cannot be
    // read (the file shrank, a disk error).
    [[nodiscard]] std::string read(std::uint64_t offset, std::size_t count) const;
    // Where the opened file is, as the kernel resolved it (no link, no
    // ".."), whatever the path said; nothing when the system cannot say.
    [[nodiscard]] std::optional<std::filesystem::path> realPath() const;

private:
    ReadOnlyFile(int fd, std::uint64_t size, std::int64_t modifiedNs)
        : fd_(fd), size_(size), modifiedNs_(modifiedNs) {}

    int fd_;
    std::uint64_t size_;
    std::int64_t modifiedNs_;
};

// A path as messages show it: relative to the working directory (the
// project) with "/" separators, or the path's own text when it is not
// inside it.
[[nodiscard]] std::string displayPath(const std::filesystem::path& path);

// Puts the folder `replacement` at `target` in one step: when `target`
// exists the two swap places (so `replacement` then holds the old one),
// else `replacement` is renamed. False, with errno set, when it fails.
[[nodiscard]] bool swapInFolder(const std::filesystem::path& replacement,
                                const std::filesystem::path& target);

// The running program's own file, or `fallback` when the system cannot say.
[[nodiscard]] std::filesystem::path executablePath(const std::filesystem::path& fallback);

// Whether a folder is there; false also when the file system cannot say.
[[nodiscard]] inline bool isDirectory(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Whether a regular file (links followed) is there; false also when the
// file system cannot say. Cheaper than a failed ReadOnlyFile::open: no
// descriptor is taken from the process's table, which all threads share.
[[nodiscard]] bool isRegularFile(const std::filesystem::path& path);

// Calls `visit(path)` for every regular file under `folder` (links followed),
// recursively, skipping folders denied by permissions. False when the walk
// itself failed; what was visited until then stays visited.
template <typename Visit>
bool forEachRegularFile(const std::filesystem::path& folder, Visit&& visit) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        std::error_code entryError;
        if (walk->is_regular_file(entryError)) visit(walk->path());
    }
    return !error;
}

} // namespace halvix::platform
