#pragma once

#include "hosts/file_watcher.hpp"
#include "hosts/host_options.hpp"
#include "hosts/live_reload.hpp"
#include "hosts/server_host.hpp"
#include "project/layout.hpp"

#include <iosfwd>

namespace halvix::server {

// `halvix start`: serves the project in the working directory, reloads it
// when a watched file changes or R is pressed, quits on Q or Ctrl+C.
class DevServer final : public ServerHost {
public:
    DevServer(StartOptions options, Logger& logger, std::atomic<bool>& externalStop,
              std::istream& in, std::ostream& out);
    ~DevServer();

    // The exit code; a failure of the first load or start is thrown.
    int run();

    void handleKey(char key);
    void requestReload(const std::string& reason);
    void onFileChanged(const FileChangeEvent& event);

private:
    [[nodiscard]] ProjectLayout layout() const;
    [[nodiscard]] LoadedApplication loadApplication();
    void installApplication(LoadedApplication loaded);
    void reload(const std::string& reason);
    void reloadIfRequested();
    [[nodiscard]] Application& servedApplication() override;

    StartOptions options_;
    std::unique_ptr<FileWatcher> watcher_;
    std::mutex reloadMutex_;
    std::string reloadReason_;
    std::atomic<bool> reloadRequested_{false};
    bool openBrowser_ = true;
    LiveReloadState liveState_;
    // Wraps application_ unless "live_reload" is false; replaced with it.
    std::unique_ptr<LiveReloadApplication> live_;
};

} // namespace halvix::server
