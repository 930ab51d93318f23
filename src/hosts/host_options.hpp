#pragma once

#include "runtime/debug_dumps.hpp"

#include <cstdint>
#include <string>

namespace halvix {

// What the command line says to the development and production hosts.

struct StartOptions {
    std::string appDir = "app";
    std::string viewsDir = "views";
    std::string publicDir = "public";
    std::uint16_t port = 3000;
    DebugDumps debugDumps;
    bool portSpecified = false;
    // A development server is reachable from this machine only, unless asked.
    std::string host = "127.0.0.1";
    bool hostSpecified = false;
};

struct ServeOptions {
    std::uint16_t port = 3000;
    std::string outputDir = "build";
    bool portSpecified = false;
    std::string host; // every IPv4 address
    bool hostSpecified = false;
};

} // namespace halvix
