#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {

// The path prefixes of "csrf_exempt": routes for clients that present their
// own credentials (a token in a header), which another site cannot make a
// browser send, so the CSRF token guards nothing there. A prefix is matched
// segment by segment, as routes are: "/api" covers "/api" and "/api/x",
// "/api/" only "/api/x", neither "/apiary"; "/" covers every path. Read
// once at load; any thread.
class CsrfExemption {
public:
    CsrfExemption() = default;
    // Each prefix starts with '/' (the settings checked it).
    explicit CsrfExemption(const std::vector<std::string>& prefixes);

    // Whether the request path, undecoded as the router compares it, lies
    // under one of the prefixes. Without prefixes this is one test.
    [[nodiscard]] bool covers(std::string_view path) const;

private:
    struct Prefix {
        std::vector<std::string> segments;
        bool needsMore; // written with a trailing '/': a deeper path only
    };

    [[nodiscard]] static bool coveredBy(const Prefix& prefix, std::string_view path);

    std::vector<Prefix> prefixes_;
};

} // namespace halvix::server
