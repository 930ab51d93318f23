#pragma once

#include "project/server_settings.hpp"
#include "lang/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace halvix::platform {
class TempFile;
}

namespace halvix::server {

// The disk could not take a body (full, or the folder cannot be made); the
// client is told to try again, the log is told why.
class BodyStorageError : public HttpError {
public:
    explicit BodyStorageError(std::string reason)
        : HttpError(503, "The request body could not be stored; please try again shortly."),
          reason_(std::move(reason)) {}
    [[nodiscard]] const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The bytes of one request body, exactly as framed. Copies share a spooled
// file, which is removed when the last copy goes; reading it is for one
// thread at a time, as a request is.
class RequestBody {
public:
    RequestBody() = default;
    explicit RequestBody(std::string bytes) : memory_(std::move(bytes)) {}

    // Throws BodyStorageError when the bytes cannot be kept.
    void append(std::string_view bytes, const BodyStorage& storage);
    [[nodiscard]] std::uint64_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] bool spooled() const { return file_ != nullptr; }
    // The whole body; a spooled one is mapped on first use.
    [[nodiscard]] std::string_view view() const;
    // Writes `length` bytes from `offset` into a new file at `path`; false,
    // with `error` set to the system's description, when that failed.
    [[nodiscard]] bool copyTo(std::uint64_t offset, std::uint64_t length,
                              const std::filesystem::path& path, std::string& error) const;

private:
    void spool(const BodyStorage& storage);

    std::string memory_;
    std::shared_ptr<platform::TempFile> file_;
};

} // namespace halvix::server
