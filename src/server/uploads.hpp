#pragma once

#include "server/http_request.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace halvix::server {

// Where uploads are saved: storage/uploads under the working directory.
[[nodiscard]] std::filesystem::path uploadsFolder();

// Stored file names keep at most this many bytes of the client's name.
inline constexpr std::size_t kMaxStoredNameBytes = 100;

// Saves the bytes of `file` under uploadsFolder() as "<random>_<safe
// name>", the name cut to kMaxStoredNameBytes; throws naming the path on
// failure. A spooled body's bytes are copied file to file.
[[nodiscard]] std::filesystem::path saveUploadedFile(const RequestBody& body,
                                                     const UploadedFile& file);

// Where `path` leads once ".." and links are resolved, when that is a file
// directly in uploadsFolder(): the only files a script may remove. A file
// that is not there still qualifies; a folder or other non-file does not.
[[nodiscard]] std::optional<std::filesystem::path>
resolveUploadedFile(const std::filesystem::path& path);

// Removes the files, ignoring those already gone.
void removeUploads(const std::vector<UploadedFile>& files);

// Writes the request's file parts and returns them with their paths. All
// or nothing: when one cannot be written, those already written are
// removed and the error is rethrown.
[[nodiscard]] std::vector<UploadedFile> storeUploads(const HttpRequest& request,
                                                     std::vector<UploadedFile> files);

} // namespace halvix::server
