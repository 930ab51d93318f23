#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace halvix::platform {
namespace {

std::string describe(int error) { return std::strerror(error); }

// O_TMPFILE makes the file without a name at all; where the file system
// cannot, a named file is made and unlinked at once.
int openUnnamed(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors can mean that O_TMPFILE is not supported here. Others, such as ENOENT for
    // a missing folder, go back to the caller with errno intact.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = (folder / "body-XXXXXX").string();
    // mkostemp overwrites the X characters in place, so `pattern` then holds the real name to
    // unlink.
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(pattern.c_str());
    return named;
}

// write may take only a part: if 4 of 10 bytes go out, the next round offers the last 6.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The copy through user space, for file systems copy_file_range cannot span.
bool copyThroughBuffer(int from, off_t offset, std::uint64_t length, int to) {
    std::array<char, 64 * 1024> buffer{};
    while (length > 0) {
        const std::size_t want = length < buffer.size() ? length : buffer.size();
        const ssize_t got = ::pread(from, buffer.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        // Reaching the end of the source before `length` bytes counts as a failure.
        if (got <= 0) return false;
        const auto count = static_cast<std::size_t>(got);
        if (!writeAll(to, std::string_view(buffer.data(), count))) return false;
        offset += got;
        length -= count;
    }
    return true;
}

bool copyRange(int from, std::uint64_t offset, std::uint64_t length, int to) {
    auto at = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t copied = ::copy_file_range(from, &at, to, nullptr, length, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            return copyThroughBuffer(from, at, length, to);
        }
        if (copied <= 0) return false;
        length -= static_cast<std::uint64_t>(copied);
    }
    return true;
}

} // namespace

std::optional<TempFile> TempFile::create(const std::filesystem::path& folder, std::string& error) {
    int fd = openUnnamed(folder);
    if (fd < 0 && errno == ENOENT) {
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        // The second attempt alone decides: if the folder could not be made, this open fails too
        // and its errno is reported, so `made` goes unread.
        fd = openUnnamed(folder);
    }
    if (fd < 0) {
        error = describe(errno);
        return std::nullopt;
    }
    return TempFile(fd);
}

// The -1 and the null mapping keep the destructor of `other` from closing or unmapping what now
// belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)) {}

TempFile::~TempFile() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
}

bool TempFile::append(std::string_view bytes, std::string& error) {
    if (!writeAll(fd_, bytes)) {
        error = describe(errno == 0 ? ENOSPC : errno);
        return false;
    }
    size_ += bytes.size();
    return true;
}

std::string_view TempFile::view() const {
    // mmap rejects a length of zero, so an empty file gets an empty view and no mapping.
    if (size_ == 0) return {};
    // With 100 bytes mapped and 50 appended, the next call replaces the mapping by one of 150
    // bytes, and views returned before it dangle.
    if (mapping_ == nullptr || mappedSize_ != size_) {
        unmap();
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error("Unable to read the request body: " + describe(errno));
        }
        mapping_ = mapped;
        mappedSize_ = size_;
    }
    return {static_cast<const char*>(mapping_), static_cast<std::size_t>(mappedSize_)};
}

bool TempFile::copyRangeTo(std::uint64_t offset, std::uint64_t length,
                           const std::filesystem::path& path, std::string& error) const {
    const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (to < 0) {
        error = describe(errno);
        return false;
    }
    const bool copied = copyRange(fd_, offset, length, to);
    if (!copied) error = describe(errno == 0 ? EIO : errno);
    // close can report a delayed write error, so it can still fail the copy; an earlier copy error
    // is kept instead.
    if (::close(to) != 0 && copied) {
        error = describe(errno);
        return false;
    }
    return copied;
}

void TempFile::unmap() const {
    if (mapping_ == nullptr) return;
    ::munmap(mapping_, mappedSize_);
    mapping_ = nullptr;
    mappedSize_ = 0;
}

} // namespace halvix::platform
