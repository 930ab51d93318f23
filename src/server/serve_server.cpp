#include "server/serve_server.hpp"

#include "cli/config.hpp"
#include "cli/layout.hpp"
#include "runtime/identity.hpp"
#include "runtime/json.hpp"

#include <chrono>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

constexpr auto kLoopPause = std::chrono::milliseconds(50);

} // namespace

ServeServer::ServeServer(ServeOptions options, Logger& logger, std::atomic<bool>& externalStop,
                         std::istream& in, std::ostream& out)
    : ServerHost(logger, externalStop), options_(std::move(options)), in_(in), out_(out) {}

int ServeServer::run() {
    logger_.system("Starting production server...");
    logger_.system(std::string(kRuntimeName) + " v" + std::string(kRuntimeVersion));
    {
        const std::lock_guard lock(serverMutex_);
        application_ = loadApplication();
        port_ = options_.port;
        startServingLocked();
    }
    logger_.system("Serving built app");
    logger_.system("Running at: " + serverAddress());
    logger_.info("Mode: production");
    while (!stopping()) {
        stopOnServerFailure();
        std::this_thread::sleep_for(kLoopPause);
    }
    shutDown();
    return 0;
}

std::unique_ptr<WebApplication> ServeServer::loadApplication() {
    const BuildLayout layout = makeBuildLayout(fs::current_path(), options_.outputDir);
    Value config = loadJsonObjectFile(layout.configFile);
    setEnvironment(config, "production");
    if (!options_.portSpecified) options_.port = readConfiguredPort(config);
    auto application = std::make_unique<WebApplication>(
        layout.appPath.string(), layout.viewsPath.string(), layout.publicPath.string(), in_, out_,
        false, std::move(config));
    application->load();
    return application;
}

// Launches, checks that the server started, then logs the summary. Must
// be called with serverMutex_ held.
void ServeServer::startServingLocked() {
    launchServerLocked();
    if (std::optional<std::string> failure = waitForStartFailure()) {
        stopServerLocked();
        throw std::runtime_error(*failure);
    }
    logApplicationSummary(logger_, *application_, "Serving ");
}

} // namespace halvix::server
