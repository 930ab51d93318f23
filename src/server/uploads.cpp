#include "server/uploads.hpp"

#include "base/fail.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

namespace halvix::server {
namespace fs = std::filesystem;
namespace {

// Letters, digits, '-', '.' and '_' are kept, every other byte becomes '_';
// the name is cut so that a long one still fits the file system.
std::string storedName(std::string_view clientName) {
    // The cut counts bytes and comes before the replacement, which works bytewise too: in UTF-8,
    // "é.png" becomes "__.png".
    std::string name(clientName.substr(0, kMaxStoredNameBytes));
    for (char& c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!kept) c = '_';
    }
    return name.empty() ? "upload.bin" : name;
}

} // namespace

fs::path uploadsFolder() { return fs::current_path() / "storage" / "uploads"; }

fs::path saveUploadedFile(const RequestBody& body, const UploadedFile& file) {
    const fs::path directory = uploadsFolder();
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) fail("Unable to prepare uploads directory: " + directory.string());

    // One generator per thread, seeded on first use, so threads saving at the same time need no
    // lock.
    thread_local std::mt19937_64 names{std::random_device{}()};
    // The number keeps uploads with equal names apart, and turns a client name of ".." into an
    // ordinary file name.
    const fs::path path = directory / (std::to_string(names()) + "_" + storedName(file.name));
    std::string reason;
    if (!body.copyTo(file.offset, file.size, path, reason)) {
        // Drops a partly written file. The removal's own error is ignored, so the message reports
        // why the copy failed.
        fs::remove(path, error);
        fail("Unable to finish uploaded file: " + path.string() + ": " + reason);
    }
    return path;
}

std::optional<fs::path> resolveUploadedFile(const fs::path& path) {
    std::error_code error;
    // Both sides are made canonical so that the folder comparison sees real locations; the weak
    // form accepts a last part that does not exist.
    const fs::path folder = fs::weakly_canonical(uploadsFolder(), error);
    if (error) return std::nullopt;
    fs::path target = fs::weakly_canonical(fs::absolute(path, error), error);
    // The parent must be the folder itself, so a file in a subfolder is turned down, and so is the
    // folder.
    if (error || target.parent_path() != folder || !target.has_filename()) return std::nullopt;
    const fs::file_type type = fs::symlink_status(target, error).type();
    if (type != fs::file_type::not_found && type != fs::file_type::regular) return std::nullopt;
    return target;
}

void removeUploads(const std::vector<UploadedFile>& files) {
    std::error_code ignored;
    for (const UploadedFile& file : files) fs::remove(file.path, ignored);
}

std::vector<UploadedFile> storeUploads(const HttpRequest& request,
                                       std::vector<UploadedFile> files) {
    std::vector<UploadedFile> stored = std::move(files);
    std::size_t written = 0;
    try {
        for (UploadedFile& file : stored) {
            file.path = saveUploadedFile(request.body, file).string();
            ++written;
        }
    } catch (...) {
        // The failing file has no path yet, and saveUploadedFile has dealt with its remains. If
        // the third of four fails, written is 2 and the first two are removed.
        stored.resize(written);
        removeUploads(stored);
        throw;
    }
    return stored;
}

} // namespace halvix::server
