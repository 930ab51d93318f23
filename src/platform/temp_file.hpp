#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::platform {

// A file with no name, in a folder of the caller's choice: it grows by
// appending, can be read back whole through a read-only mapping, and its
// bytes are gone once the last descriptor closes, also when the process is
// killed. Large request bodies wait in one of these instead of in memory.
class TempFile {
public:
    // Creates the folder when it is missing. Nothing, with `error` set to
    // the system's description, when no file can be made there.
    [[nodiscard]] static std::optional<TempFile> create(const std::filesystem::path& folder,
                                                        std::string& error);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // False, with `error` set, when the bytes could not all be written (a
    // full disk).
    [[nodiscard]] bool append(std::string_view bytes, std::string& error);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Every byte appended so far, mapped on first use and kept mapped until
    // the file closes; a std::runtime_error when it cannot be mapped.
    [[nodiscard]] std::string_view view() const;
    // Writes `length` bytes from `offset` into a new file at `path`, inside
    // the kernel where it can; false, with `error` set, when that failed.
    [[nodiscard]] bool copyRangeTo(std::uint64_t offset, std::uint64_t length,
                                   const std::filesystem::path& path, std::string& error) const;

private:
    explicit TempFile(int fd) : fd_(fd) {}
    void unmap() const;

    int fd_;
    std::uint64_t size_ = 0;
    mutable void* mapping_ = nullptr;
    mutable std::uint64_t mappedSize_ = 0;
};

} // namespace halvix::platform
