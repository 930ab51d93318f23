#include "hosts/file_watcher.hpp"

#include "platform/files.hpp"

#include <chrono>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

FileWatcher::FileWatcher(std::vector<std::string> directories, std::int64_t intervalMs,
                         Callback callback)
    : directories_(std::move(directories)), intervalMs_(intervalMs),
      callback_(std::move(callback)) {}

FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::start() {
    if (running_.exchange(true)) return;
    current_ = scan();
    thread_ = std::thread([this] { watchLoop(); });
}

void FileWatcher::stop() {
    {
        const std::lock_guard lock(pauseMutex_);
        if (!running_.exchange(false)) return;
    }
    pauseSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

FileWatcher::Snapshot FileWatcher::scan() const {
    Snapshot snapshot;
    for (const std::string& directory : directories_) {
        if (!platform::isDirectory(directory)) continue;
        // A failed walk keeps what it collected; the next scan tries again.
        (void)platform::forEachRegularFile(directory, [&](const fs::path& file) {
            std::error_code fileError;
            const fs::path path = fs::absolute(file, fileError);
            if (fileError) return;
            const auto written = fs::last_write_time(path, fileError);
            if (fileError) return;
            const std::uintmax_t size = fs::file_size(path, fileError);
            if (fileError) return;
            snapshot[path.string()] = {written.time_since_epoch().count(), size};
        });
    }
    return snapshot;
}

void FileWatcher::diffAndNotify(Snapshot next) {
    for (const auto& [path, stamp] : next) {
        const auto previous = current_.find(path);
        if (previous == current_.end()) {
            callback_({path, FileChangeKind::Created});
        } else if (!(previous->second == stamp)) {
            callback_({path, FileChangeKind::Modified});
        }
    }
    for (const auto& [path, stamp] : current_) {
        if (!next.contains(path)) callback_({path, FileChangeKind::Deleted});
    }
    current_ = std::move(next);
}

void FileWatcher::watchLoop() {
    while (running_) {
        if (intervalMs_ > 0) {
            std::unique_lock lock(pauseMutex_);
            pauseSignal_.wait_for(lock, std::chrono::milliseconds(intervalMs_),
                                  [this] { return !running_; });
        }
        if (!running_) return;
        diffAndNotify(scan());
    }
}

} // namespace halvix
