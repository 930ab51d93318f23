#pragma once

#include "hosts/host_options.hpp"
#include "hosts/server_host.hpp"
#include "project/layout.hpp"

#include <iosfwd>

namespace halvix::server {

// `halvix serve`: runs the output of `halvix build` in production mode,
// until Ctrl+C or a failure of the server thread; SIGHUP loads the build
// again and serves it when it loads.
class ServeServer final : public ServerHost {
public:
    ServeServer(ServeOptions options, Logger& logger, std::atomic<bool>& externalStop,
                std::istream& in, std::ostream& out);

    // The exit code; a failure to load or start is thrown.
    int run();

private:
    [[nodiscard]] BuildLayout layout() const;
    [[nodiscard]] LoadedApplication loadApplication();
    void startServingLocked();
    // Swaps in the build as it is now, on the address already listened on;
    // a build that fails to load leaves the running one serving.
    void reload();
    void installReloaded(std::unique_ptr<WebApplication> application);

    ServeOptions options_;
};

} // namespace halvix::server
