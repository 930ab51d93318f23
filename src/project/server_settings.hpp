#pragma once

#include "platform/ip_address.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace halvix::server {

inline constexpr std::size_t kDefaultMaxBodySize = 8 * 1024 * 1024;
inline constexpr std::size_t kDefaultBodyBufferSize = 64 * 1024;

// Where request bodies wait until a route reads them: in memory up to
// `bufferSize` bytes, beyond it in an unnamed file in `folder`, so that many
// large bodies in flight cost disk, not memory. By default nothing spools
// (parsing a request held in a string).
struct BodyStorage {
    std::size_t bufferSize = std::numeric_limits<std::size_t>::max();
    std::filesystem::path folder;
};

// What a urlencoded or multipart body may hold; above either count the
// request gets 413 and nothing more of its body is parsed.
struct BodyLimits {
    std::size_t maxFormFields = 1000;
    std::size_t maxUploadFiles = 20;
};

// Where the HTTP server listens and what it allows its clients. Every size,
// count and time a client controls has its limit here.
struct ServerSettings {
    std::string host; // a name or address to listen on; "" is every IPv4 address
    std::size_t maxBodySize = kDefaultMaxBodySize;
    // Bodies above the buffer size wait on disk, so connections sending
    // large bodies at once cost the server little memory.
    BodyStorage bodyStorage{kDefaultBodyBufferSize, "storage/tmp"};
    BodyLimits bodyLimits;
    // Above this many open connections, new ones get the 503 page at once.
    std::size_t maxConnections = 10000;
    std::size_t maxRequestsPerConnection = 1000;
    // The head must arrive this long after the connection opened or the
    // request's first byte, the body this long after the head.
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{30000};
    // How long a connection waits for its next request; 0 answers one
    // request per connection.
    std::chrono::milliseconds keepAliveTimeout{0};
    // A client that takes no byte of its response for this long is dropped.
    std::chrono::milliseconds sendTimeout{30000};
    // How long a request that finds the queue full waits for a place
    // before it gets the 503 page.
    std::chrono::milliseconds queueTimeout{10000};
    // How long stopping waits for the requests already read.
    std::chrono::milliseconds shutdownTimeout{10000};
    // Where the server answers its metrics, on this listener; "" is off.
    std::string metricsPath;
    // Peers (a reverse proxy) believed when they name the client in
    // X-Forwarded-For and the request in X-Request-Id.
    std::vector<platform::AddressRange> trustedProxies;
};

} // namespace halvix::server
