#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {

// The cookies an in-process client keeps between its requests, as a
// browser keeps them for one site (RFC 6265): a Set-Cookie stores one,
// Max-Age 0 or less or an Expires in the past removes it, and it goes to
// the paths under its Path (by default the folder of the path that set
// it). Domain is ignored, as there is one site, and Secure cookies are
// kept, as over HTTPS. One client's own, used by one thread.
class CookieJar {
public:
    // Takes one Set-Cookie value of a response to `requestPath`; a line
    // without "name=" is ignored, as browsers ignore it.
    void store(std::string_view setCookie, std::string_view requestPath, std::int64_t now);
    // The Cookie header for a request to `path`, "" when no cookie goes
    // there; longer paths first.
    [[nodiscard]] std::string header(std::string_view path, std::int64_t now) const;

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string path;
        std::optional<std::int64_t> expires; // Unix seconds; none lasts the session
    };

    std::vector<Cookie> cookies_;
};

} // namespace halvix::server
