#include "server/csrf_exemption.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {
namespace {

struct Case {
    std::string_view path;
    bool underApi;      // "/api"
    bool underApiSlash; // "/api/"
    std::string_view why;
};

// Request paths as the router sees them: undecoded, before any '?'.
const Case kCases[] = {
    {"/api", true, false, "the prefix itself"},
    {"/api/", true, false, "a trailing slash adds no segment"},
    {"/api/x", true, true, "one segment deeper"},
    {"/api/x/y", true, true, "two segments deeper"},
    {"/api//x", true, true, "repeated slashes count as one"},
    {"//api/x", true, true, "leading slashes too"},
    {"/apiary", false, false, "a longer segment"},
    {"/apiary/x", false, false, "under a longer segment"},
    {"/API/x", false, false, "letters keep their case"},
    {"/api%2Fx", false, false, "an escaped slash is no separator"},
    {"/%61pi/x", false, false, "escapes are not decoded"},
    {"/api.json", false, false, "a suffix makes another segment"},
    {"/x/api/y", false, false, "the prefix not at the start"},
    {"/", false, false, "the root"},
    {"", false, false, "nothing"},
    {"/ap", false, false, "a shorter segment"},
    {"/api\r\n/x", false, false, "control bytes inside the segment"},
    {std::string_view("/api\0/x", 7), false, false, "a NUL inside the segment"},
};

TEST(CsrfExemption, PrefixesMatchWholeSegments) {
    const CsrfExemption api({"/api"});
    const CsrfExemption apiSlash({"/api/"});
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(api.covers(c.path), c.underApi);
        EXPECT_EQ(apiSlash.covers(c.path), c.underApiSlash);
    }
}

TEST(CsrfExemption, ListsAndTheRoot) {
    const struct {
        std::vector<std::string> prefixes;
        std::string_view path;
        bool covered;
    } cases[] = {
        {{}, "/api/x", false},
        {{}, "/", false},
        {{"/webhooks/", "/api/"}, "/api/x", true},
        {{"/webhooks/", "/api/"}, "/webhooks/stripe", true},
        {{"/webhooks/", "/api/"}, "/account", false},
        {{"/api/v1/"}, "/api/v1/orders", true},
        {{"/api/v1/"}, "/api/v2/orders", false},
        {{"/api/v1/"}, "/api/v1", false},
        {{"/"}, "/", true},
        {{"/"}, "/anything/at/all", true},
        {{"//api//"}, "/api/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(CsrfExemption(c.prefixes).covers(c.path), c.covered);
    }
}

// Whatever route a path reaches, the exemption says of that path what it
// says of the route's own path: no spelling of a path reaches an exempt
// route while checked, or a checked route while exempt.
TEST(CsrfExemption, AgreesWithTheRouter) {
    test::Script script;
    script.run("route \"/api\" method POST { }\nroute \"/api/x\" method POST { }\n"
               "route \"/apiary\" method POST { }\nroute \"/API/x\" method POST { }\n"
               "route \"/\" method POST { }");
    const CsrfExemption exemption({"/api/"});
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.path));
        const auto match = script.routes().match("POST", std::string(c.path));
        if (match) {
            EXPECT_EQ(exemption.covers(c.path), exemption.covers(match->handler->path));
        }
    }
}

} // namespace
} // namespace halvix::server
