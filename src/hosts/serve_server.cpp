#include "hosts/serve_server.hpp"

#include "lang/errors.hpp"
#include "project/config.hpp"
#include "project/deployed_config.hpp"
#include "project/environment.hpp"
#include "project/layout.hpp"
#include "runtime/identity.hpp"

#include <chrono>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

constexpr auto kLoopPause = std::chrono::milliseconds(50);

} // namespace

ServeServer::ServeServer(ServeOptions options, Logger& logger, std::atomic<bool>& externalStop,
                         std::istream& in, std::ostream& out)
    : ServerHost(logger, externalStop, in, out), options_(std::move(options)) {}

int ServeServer::run() {
    useConfiguredLogFormat(layout().configFile, "production");
    logger_.system("Starting production server...");
    logger_.system(std::string(kRuntimeName) + " v" + std::string(kRuntimeVersion));
    warnWhenRunningAsRoot();
    {
        const std::lock_guard lock(serverMutex_);
        LoadedApplication loaded = loadApplication();
        application_ = std::move(loaded.application);
        address_ = std::move(loaded.address);
        startServingLocked();
    }
    logger_.system("Serving built app");
    logger_.system("Running at: " + serverAddress());
    logger_.info("Mode: production");
    while (!stopping()) {
        stopOnServerFailure();
        if (takeReloadSignal()) reload();
        std::this_thread::sleep_for(kLoopPause);
    }
    shutDown();
    return exitStatus();
}

BuildLayout ServeServer::layout() const {
    return makeBuildLayout(fs::current_path(), options_.outputDir);
}

ServeServer::LoadedApplication ServeServer::loadApplication() {
    const BuildLayout layout = this->layout();
    const DeployedConfiguration deployed =
        loadDeployedConfiguration(layout.root / "halvix.config.json", layout.configFile);
    if (deployed.warning) logger_.warn(*deployed.warning);
    const Value& config = deployed.config;
    setEnvironment(config, "production");
    ProjectSettings settings = loadProjectSettings(config, processEnvironment());
    const ListenAddress address = chooseListenAddress(settings, options_);
    return {loadApplicationFrom(layout.appPath, layout.viewsPath, layout.publicPath, DebugDumps{},
                                config, std::move(settings)),
            address};
}

void ServeServer::reload() {
    logger_.system("Reloading built app (SIGHUP)...");
    try {
        installReloaded(loadApplication().application);
    } catch (const std::exception& error) {
        logger_.error("Reload failed, still serving the previous build: " + describeError(error));
        return;
    }
    logger_.ok("Reload complete");
}

// The new server takes the port over at once; the running one finishes
// what it was sent meanwhile, as at shutdown.
void ServeServer::installReloaded(std::unique_ptr<WebApplication> application) {
    const std::lock_guard lock(serverMutex_);
    handOverServerLocked(std::move(application));
    logApplicationSummary(logger_, *application_, "Serving ");
}

// Launches (listening before it returns), then logs the summary. Must be
// called with serverMutex_ held.
void ServeServer::startServingLocked() {
    try {
        launchServerLocked();
    } catch (...) {
        stopServerLocked();
        throw;
    }
    logApplicationSummary(logger_, *application_, "Serving ");
}

} // namespace halvix::server
