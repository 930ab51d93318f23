#include "server/request_body.hpp"

#include "platform/temp_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace halvix::server {

void RequestBody::append(std::string_view bytes, const BodyStorage& storage) {
    // Exactly bufferSize bytes still fit: with 65536, 65000 held plus 536 stays in memory, plus
    // 537 spools.
    if (!file_ && memory_.size() + bytes.size() > storage.bufferSize) spool(storage);
    if (!file_) {
        memory_.append(bytes);
        return;
    }
    std::string error;
    if (!file_->append(bytes, error)) throw BodyStorageError(error);
}

// The bytes held so far move to the file, and every later one goes there.
void RequestBody::spool(const BodyStorage& storage) {
    std::string error;
    std::optional<platform::TempFile> file = platform::TempFile::create(storage.folder, error);
    if (!file)
        throw BodyStorageError("Unable to make a file in " + storage.folder.string() + ": " +
                               error);
    if (!file->append(memory_, error)) throw BodyStorageError(error);
    file_ = std::make_shared<platform::TempFile>(std::move(*file));
    std::string().swap(memory_);
}

std::uint64_t RequestBody::size() const { return file_ ? file_->size() : memory_.size(); }

std::string_view RequestBody::view() const { return file_ ? file_->view() : memory_; }

bool RequestBody::copyTo(std::uint64_t offset, std::uint64_t length,
                         const std::filesystem::path& path, std::string& error) const {
    if (file_) return file_->copyRangeTo(offset, length, path, error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(memory_.data() + offset, static_cast<std::streamsize>(length));
    // Buffered bytes may fail only when flushed, so this comes before the stream is tested.
    out.flush();
    if (!out) error = std::strerror(errno);
    return static_cast<bool>(out);
}

} // namespace halvix::server
