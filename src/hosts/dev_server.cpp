#include "hosts/dev_server.hpp"

#include "lang/errors.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
#include "platform/keyboard.hpp"
#include "project/layout.hpp"
#include "runtime/identity.hpp"

#include <cctype>
#include <chrono>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kWatchIntervalMs = 500;
constexpr auto kLoopPause = std::chrono::milliseconds(50);

} // namespace

DevServer::DevServer(StartOptions options, Logger& logger, std::atomic<bool>& externalStop,
                     std::istream& in, std::ostream& out)
    : ServerHost(logger, externalStop, in, out), options_(std::move(options)) {}

DevServer::~DevServer() {
    if (watcher_) watcher_->stop();
    // The server serves live_, which goes before the host stops it.
    const std::lock_guard lock(serverMutex_);
    stopServerLocked();
}

int DevServer::run() {
    useConfiguredLogFormat(layout().configFile, "dev");
    logger_.system("Starting development server...");
    logger_.system(std::string(kRuntimeName) + " v" + std::string(kRuntimeVersion));
    warnWhenRunningAsRoot();
    installApplication(loadApplication());
    watcher_ = std::make_unique<FileWatcher>(
        std::vector<std::string>{options_.appDir, options_.viewsDir, options_.publicDir},
        kWatchIntervalMs, [this](const FileChangeEvent& event) { onFileChanged(event); });
    watcher_->start();
    logger_.system("Server started");
    logger_.system("Running at: " + serverAddress());
    logger_.info("Mode: development");
    logger_.info("Watching directories: " + options_.appDir + ", " + options_.viewsDir + ", " +
                 options_.publicDir);
    // Keys are read, and a closed terminal seen, from when they are offered.
    platform::RawKeyboard keyboard;
    logger_.info("Press R to reload");
    logger_.info("Press Q to quit");
    if (openBrowser_) platform::openInBrowser(serverAddress());

    while (!stopping()) {
        if (const std::optional<char> key = keyboard.pollKey()) handleKey(*key);
        // SIGHUP reloads, so a closed terminal has to end the server itself.
        if (keyboard.terminalClosed()) {
            stopRequested_ = true;
            continue;
        }
        stopOnServerFailure();
        if (takeReloadSignal()) requestReload("reload signal (SIGHUP)");
        reloadIfRequested();
        if (live_) {
            releaseHeld([this](const HttpRequest& request, Clock::duration held) {
                return live_->release(request, held);
            });
        }
        std::this_thread::sleep_for(kLoopPause);
    }
    watcher_->stop();
    shutDown();
    return exitStatus();
}

void DevServer::handleKey(char key) {
    switch (std::tolower(static_cast<unsigned char>(key))) {
    case 'r': requestReload("manual reload"); break;
    case 'q': stopRequested_ = true; break;
    default: break;
    }
}

void DevServer::requestReload(const std::string& reason) {
    {
        const std::lock_guard lock(reloadMutex_);
        reloadReason_ = reason;
    }
    reloadRequested_ = true;
}

void DevServer::onFileChanged(const FileChangeEvent& event) {
    logger_.watch("File changed: " + platform::displayPath(event.path));
    requestReload("file change detected");
}

void DevServer::reloadIfRequested() {
    if (!reloadRequested_.exchange(false)) return;
    std::string reason;
    {
        const std::lock_guard lock(reloadMutex_);
        reason = std::exchange(reloadReason_, {});
    }
    reload(reason);
}

ProjectLayout DevServer::layout() const {
    return makeProjectLayout(fs::current_path(), options_.appDir, options_.viewsDir,
                             options_.publicDir);
}

DevServer::LoadedApplication DevServer::loadApplication() {
    const ProjectLayout layout = this->layout();
    const Value config = loadServerConfiguration(layout.configFile, "dev");
    ProjectSettings settings = loadProjectSettings(config);
    const ListenAddress address = chooseListenAddress(settings, options_);
    openBrowser_ = settings.openBrowser;
    return {loadApplicationFrom(layout.appPath, layout.viewsPath, layout.publicPath,
                                options_.debugDumps, config, std::move(settings)),
            address};
}

// The new application replaces the old one; when it cannot listen (a port
// in use), nothing is served until the next successful reload.
void DevServer::installApplication(LoadedApplication loaded) {
    const std::lock_guard lock(serverMutex_);
    stopServerLocked();
    application_ = std::move(loaded.application);
    address_ = std::move(loaded.address);
    live_ = application_->settings().liveReload
                ? std::make_unique<LiveReloadApplication>(*application_, liveState_)
                : nullptr;
    try {
        launchServerLocked();
    } catch (...) {
        stopServerLocked();
        throw;
    }
    logApplicationSummary(logger_, *application_, "Registered ");
}

void DevServer::reload(const std::string& reason) {
    logger_.system("Reloading server...");
    if (!reason.empty()) logger_.info("Reload reason: " + reason);
    try {
        installApplication(loadApplication());
    } catch (const std::exception& error) {
        logger_.error("Reload failed: " + describeError(error));
        liveState_.reloadFailed(error);
        return;
    }
    liveState_.reloaded();
    logger_.ok("Reload complete");
    logger_.info("Running at: " + serverAddress());
}

Application& DevServer::servedApplication() {
    if (live_) return *live_;
    return *application_;
}

} // namespace halvix::server
