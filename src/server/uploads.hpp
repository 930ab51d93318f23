#pragma once

#include "server/http_request.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace halvix::server {

// Where uploads are saved: storage/uploads under the working directory.
[[nodiscard]] std::filesystem::path uploadsFolder();

// Stored file names keep at most this many bytes of the client's name.
inline constexpr std::size_t kMaxStoredNameBytes = 100;

// Saves `content` under uploadsFolder() as "<random>_<safe name>", the
// name cut to kMaxStoredNameBytes; throws naming the path on failure.
[[nodiscard]] std::filesystem::path saveUploadedFile(std::string_view clientName,
                                                     std::string_view content);

// Writes every file the request carries and returns them with their paths.
// All or nothing: when one cannot be written, those already written are
// removed and the error is rethrown.
[[nodiscard]] std::vector<UploadedFile> storeUploads(const HttpRequest& request);

} // namespace halvix::server
