#include "hosts/file_watcher.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records events; waits for them with a bound.
class Recorder {
public:
    FileWatcher::Callback callback() {
        return [this](const FileChangeEvent& event) {
            const std::lock_guard lock(mutex_);
            events_.push_back(event.path.filename().string() + ":" +
                              std::to_string(static_cast<int>(event.kind)));
        };
    }
    std::vector<std::string> waitFor(std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            {
                const std::lock_guard lock(mutex_);
                if (events_.size() >= count) return std::exchange(events_, {});
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(FileWatcher, ReportsCreatedModifiedAndDeletedFiles) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "app/existing.hvx", "x");
    Recorder recorder;
    FileWatcher watcher({(dir.path() / "app").string(), (dir.path() / "missing").string()}, 20,
                        recorder.callback());
    watcher.start();
    watcher.start(); // a second start is ignored

    // An empty folder makes no event: a scan that sees the file made after
    // it sees the folder too, and must report the file alone.
    fs::create_directories(dir.path() / "app/empty");
    test::writeFile(dir.path() / "app/new.hvx", "new");
    EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"new.hvx:0"}));
    test::writeFile(dir.path() / "app/new.hvx", "longer text");
    EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"new.hvx:1"}));
    fs::remove(dir.path() / "app/new.hvx");
    EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"new.hvx:2"}));
    test::writeFile(dir.path() / "missing/late.hvx", "late");
    EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"late.hvx:0"}));
    watcher.stop();
}

TEST(FileWatcher, StopsWithoutStartAndPromptly) {
    Recorder recorder;
    FileWatcher idle({"nowhere"}, 500, recorder.callback());
    idle.stop();

    FileWatcher slow({"nowhere"}, 60'000, recorder.callback());
    slow.start();
    const auto start = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
} // namespace halvix
