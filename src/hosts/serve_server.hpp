#pragma once

#include "hosts/host_options.hpp"
#include "hosts/server_host.hpp"
#include "project/layout.hpp"

#include <iosfwd>

namespace halvix::server {

// `halvix serve`: runs the output of `halvix build` in production mode,
// until Ctrl+C or a failure of the server thread.
class ServeServer final : public ServerHost {
public:
    ServeServer(ServeOptions options, Logger& logger, std::atomic<bool>& externalStop,
                std::istream& in, std::ostream& out);

    // The exit code; a failure to load or start is thrown.
    int run();

private:
    [[nodiscard]] BuildLayout layout() const;
    // Loads the built application and chooses address_.
    [[nodiscard]] std::unique_ptr<WebApplication> loadApplication();
    void startServingLocked();

    ServeOptions options_;
};

} // namespace halvix::server
