#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio> // renameat2
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace halvix::platform {
namespace {

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; reads
    // of a regular file do not heed it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return ReadOnlyFile(fd, static_cast<std::uint64_t>(info.st_size), modified);
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modifiedNs_(other.modifiedNs_) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ReadOnlyFile::read(std::uint64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // pread leaves the descriptor's own position alone, so reads at different offsets don't
        // disturb one another. A short read loops for the rest; 0 means the file ended before
        // `count` bytes.
        const ssize_t got = ::pread(fd_, bytes.data() + filled, count - filled,
                                    static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("Unable to read a public file.");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<std::filesystem::path> ReadOnlyFile::realPath() const {
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), error);
    if (error) return std::nullopt;
    return path;
}

namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        // Keeps room in the buffer, so a read of 0 can only mean the end. A 10-byte file fills 10,
        // grows the buffer to 4106, reads 0 and is cut back to 10.
        if (filled == bytes.size()) bytes.resize(bytes.size() + 4096); // the file grew
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::string readWholeFileOr(const std::filesystem::path& path, std::string_view failure) {
    std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) throw std::runtime_error(std::string(failure) + path.string());
    return std::move(*bytes);
}

std::string displayPath(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::current_path(error);
    if (error) return path.string();
    const fs::path relative = path.lexically_relative(base);
    // From /a/b, the path /a/c becomes ../c and so keeps its own text. The result is empty when no
    // relative form exists, as for a relative path against this absolute base.
    if (relative.empty() || *relative.begin() == "..") return path.string();
    return relative.generic_string();
}

std::filesystem::path executablePath(const std::filesystem::path& fallback) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? fallback : path;
}

bool swapInFolder(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    // The exchange needs both paths to exist, so with no target a plain rename does the job. If
    // `replacement` is the missing one, the rename fails too.
    return errno == ENOENT && ::rename(replacement.c_str(), target.c_str()) == 0;
}

} // namespace halvix::platform
