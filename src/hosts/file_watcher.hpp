#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvix {

enum class FileChangeKind : std::uint8_t { Created = 0, Modified = 1, Deleted = 2 };

struct FileChangeEvent {
    std::filesystem::path path; // absolute
    FileChangeKind kind;
};

// Polls folders on a thread of its own and reports each file that appeared,
// changed (modification time or size) or vanished since the previous scan.
// Files present at start() are not reported.
class FileWatcher {
public:
    using Callback = std::function<void(const FileChangeEvent&)>;

    FileWatcher(std::vector<std::string> directories, std::int64_t intervalMs, Callback callback);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Takes the first snapshot on the calling thread, then polls. A second
    // call while running does nothing.
    void start();
    // Wakes and joins the thread; a callback in progress finishes first.
    void stop();

private:
    struct FileStamp {
        std::int64_t lastWriteTime = 0;
        std::uint64_t size = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    using Snapshot = std::unordered_map<std::string, FileStamp>;

    [[nodiscard]] Snapshot scan() const;
    void diffAndNotify(Snapshot next);
    void watchLoop();

    std::vector<std::string> directories_;
    std::int64_t intervalMs_;
    Callback callback_;
    std::atomic<bool> running_{false};
    // Wakes the thread from its pause when stop() is called.
    std::mutex pauseMutex_;
    std::condition_variable pauseSignal_;
    std::thread thread_;
    Snapshot current_;
};

} // namespace halvix
