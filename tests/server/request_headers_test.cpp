// What a route reads of a request's head: headers joined per name, the
// cookies, the scheme, host and URL, and content negotiation, each from
// raw requests, hostile ones included.
#include "server/request_headers.hpp"

#include "platform/ip_address.hpp"
#include "server/request_origin.hpp"
#include "server/script_request.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {
namespace {

// A request from text with these header lines (HTTP/1.0, so Host is not
// required).
HttpRequest requestWith(std::string_view headers, std::string_view target = "/") {
    return parseHttpRequest("GET " + std::string(target) + " HTTP/1.0\r\n" + std::string(headers) +
                            "\r\n");
}

std::string joinedFields(const FieldMap& fields) {
    std::string text;
    for (const auto& [name, value] : fields) text += "[" + name + "=" + value + "]";
    return text;
}

TEST(RequestHeaders, JoinsRepeatedLines) {
    const struct {
        std::string_view name, headers, asked, expected;
    } cases[] = {
        {"one line", "Accept: text/html\r\n", "accept", "text/html"},
        {"repeated lines join with a comma", "X-A: 1\r\nX-B: b\r\nx-a: 2\r\nX-A: 3\r\n", "x-a",
         "1, 2, 3"},
        {"Cookie lines join with a semicolon", "Cookie: a=1\r\nCookie: b=2\r\n", "cookie",
         "a=1; b=2"},
        {"absent", "X-A: 1\r\n", "x-b", ""},
        {"an empty value is kept", "X-A:\r\nX-A: 2\r\n", "x-a", ", 2"},
        {"odd case in the request", "aUtHoRiZaTiOn: Bearer t\r\n", "authorization", "Bearer t"},
        {"trailing blanks are not the value's", "X-A: v \t\r\n", "x-a", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinedHeader(requestWith(c.headers), c.asked), c.expected);
    }
}

// Control bytes never reach a route: the head is refused first.
TEST(RequestHeaders, ControlBytesAreRefusedBeforeAnyRouteReadsThem) {
    for (const std::string_view line :
         {"X-A: a\x01b\r\n", "Cookie: a=\x7f\r\n", "X-A: a\0b\r\n", "Host: a\x1b.b\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_THROW((void)requestWith(line), HttpError);
    }
}

TEST(RequestHeaders, ListsEveryNameOnceInArrivalOrder) {
    const HttpRequest request =
        requestWith("Host: h\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\nCookie: c=1\r\ncookie: d=2\r\n");
    EXPECT_EQ(joinedFields(headerFields(request)), "[host=h][x-b=1, 3][x-a=2][cookie=c=1; d=2]");
}

TEST(RequestHeaders, ManyLinesOfOneNameStayLinear) {
    std::string headers;
    for (int i = 0; i < 4000; ++i) headers += "X-A: " + std::to_string(i % 10) + "\r\n";
    const HttpRequest request = requestWith(headers);
    const FieldMap fields = headerFields(request);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields.begin()->second.size(), 4000u * 3 - 2);
    EXPECT_EQ(joinedHeader(request, "x-a"), fields.begin()->second);
}

TEST(RequestCookies, ParsesPiecesAsBrowsersSendThem) {
    const struct {
        std::string_view name, headers, expected;
    } cases[] = {
        {"two pieces", "Cookie: a=1; b=2\r\n", "[a=1][b=2]"},
        {"blanks are trimmed", "Cookie:   a = 1 ;b=2  ;  \r\n", "[a=1][b=2]"},
        {"quotes are dropped", "Cookie: a=\"x y\"; b=\"\"\r\n", "[a=x y][b=]"},
        {"a lone quote stays", "Cookie: a=\"x\r\n", "[a=\"x]"},
        {"the first of a name wins", "Cookie: a=1; a=2\r\nCookie: a=3\r\n", "[a=1]"},
        {"a piece without '=' is skipped", "Cookie: junk; a=1;;\r\n", "[a=1]"},
        {"an empty value", "Cookie: a=\r\n", "[a=]"},
        {"'=' in the value", "Cookie: t=a=b==\r\n", "[t=a=b==]"},
        {"names keep their case", "Cookie: A=1; a=2\r\n", "[A=1][a=2]"},
        {"every Cookie line", "Cookie: a=1\r\nX: y\r\nCookie: b=2\r\n", "[a=1][b=2]"},
        {"no Cookie header", "X: y\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinedFields(cookieFields(requestWith(c.headers))), c.expected);
    }
}

TEST(RequestCookies, OneCookieIsTheFirstOfItsName) {
    const HttpRequest request = requestWith("Cookie: a=1; b=\"2\"; a=3\r\nCookie: c=4\r\n");
    EXPECT_EQ(cookieValue(request, "a"), "1");
    EXPECT_EQ(cookieValue(request, "b"), "2");
    EXPECT_EQ(cookieValue(request, "c"), "4");
    EXPECT_EQ(cookieValue(request, "A"), "");
    EXPECT_EQ(cookieValue(request, "missing"), "");
    // The server reads its own cookies with the same parser.
    EXPECT_EQ(findCookie(request, "b"), "2");
    EXPECT_EQ(findCookie(request, "c"), "4");
    EXPECT_EQ(findCookie(request, "missing"), std::nullopt);
}

TEST(RequestCookies, ManyPiecesStayLinear) {
    std::string pieces;
    for (int i = 0; i < 8000; ++i) pieces += "c" + std::to_string(i % 1000) + "=" + "v; ";
    const FieldMap cookies = cookieFields(requestWith("Cookie: " + pieces + "last=1\r\n"));
    EXPECT_EQ(cookies.size(), 1001u);
    EXPECT_EQ(cookies.find("last")->second, "1");
}

TEST(RequestHost, IsAValidHostOrNothing) {
    const struct {
        std::string_view name, host, expected;
    } cases[] = {
        {"a name", "Example.COM", "example.com"},
        {"with a port", "shop.test:8080", "shop.test:8080"},
        {"IPv4", "10.0.0.1:80", "10.0.0.1:80"},
        {"IPv6", "[::1]:3000", "[::1]:3000"},
        {"IPv6 without a port", "[FE80::1]", "[fe80::1]"},
        {"a space", "a b", ""},
        {"a path", "evil.com/x", ""},
        {"unclosed bracket", "[::1", ""},
        {"port too large", "x:99999", ""},
        {"port zero", "x:0", ""},
        {"empty port", "x:", ""},
        {"no name before the port", ":80", ""},
        {"userinfo", "user@evil.com", ""},
        {"not an address in brackets", "[evil.com]", ""},
        {"IPv4 in brackets", "[10.0.0.1]", ""},
        {"percent", "ev%69l.com", ""},
        {"sub-delims", "a,b;c", ""},
        {"two colons", "a:1:2", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.target = "/p?q=1";
        request.headers.emplace_back("host", std::string(c.host));
        EXPECT_EQ(requestHost(request), c.expected);
        EXPECT_EQ(requestUrl(request),
                  c.expected.empty() ? "/p?q=1" : "http://" + std::string(c.expected) + "/p?q=1");
    }
    HttpRequest huge;
    huge.headers.emplace_back("host", std::string(kMaxHostBytes + 1, 'a'));
    EXPECT_EQ(requestHost(huge), "");
    HttpRequest withoutHost;
    withoutHost.target = "/x";
    EXPECT_EQ(requestUrl(withoutHost), "/x");
}

TEST(RequestScheme, BelievesForwardedProtoFromTrustedProxiesOnly) {
    const std::vector<platform::AddressRange> proxies = {
        *platform::parseAddressRange("10.0.0.0/8")};
    const struct {
        std::string_view name, peer, headers, scheme;
    } cases[] = {
        {"no proxy header", "10.0.0.1", "", "http"},
        {"trusted proxy says https", "10.0.0.1", "X-Forwarded-Proto: https\r\n", "https"},
        {"any case", "10.0.0.1", "X-Forwarded-Proto: HTTPS\r\n", "https"},
        {"trusted proxy says http", "10.0.0.1", "X-Forwarded-Proto: http\r\n", "http"},
        {"untrusted peer", "192.0.2.1", "X-Forwarded-Proto: https\r\n", "http"},
        {"another scheme", "10.0.0.1", "X-Forwarded-Proto: ftp\r\n", "http"},
        {"a list", "10.0.0.1", "X-Forwarded-Proto: https, http\r\n", "http"},
        {"junk after", "10.0.0.1", "X-Forwarded-Proto: https;x\r\n", "http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = requestWith("Host: shop.test\r\n" + std::string(c.headers), "/a");
        request.peer = platform::parseIpAddress(c.peer);
        identifyClient(request, proxies);
        EXPECT_EQ(requestScheme(request), c.scheme);
        EXPECT_EQ(requestUrl(request), std::string(c.scheme) + "://shop.test/a");
    }
    EXPECT_EQ(requestScheme(requestWith("X-Forwarded-Proto: https\r\n")), "http");
}

TEST(RequestAccepts, NegotiatesOnTheAcceptHeader) {
    const struct {
        std::string_view name, headers, type;
        bool accepted;
    } cases[] = {
        {"no Accept header", "", "application/json", true},
        {"exact", "Accept: application/json\r\n", "application/json", true},
        {"another type", "Accept: text/html\r\n", "application/json", false},
        {"type wildcard", "Accept: application/*\r\n", "application/json", true},
        {"any", "Accept: */*\r\n", "image/png", true},
        {"q zero refuses", "Accept: application/json;q=0\r\n", "application/json", false},
        {"q zero with decimals", "Accept: text/html; q=0.000\r\n", "text/html", false},
        {"small q admits", "Accept: text/html;q=0.001\r\n", "text/html", true},
        {"parameters are ignored", "Accept: text/html;level=1;charset=utf-8\r\n", "text/html",
         true},
        {"the most specific range rules", "Accept: text/*, text/html;q=0\r\n", "text/html", false},
        {"a wildcard admits what is not refused", "Accept: text/*, text/html;q=0\r\n", "text/plain",
         true},
        {"any case", "Accept: Application/JSON\r\n", "application/json", true},
        {"the argument in any case", "Accept: application/json\r\n", "Application/Json", true},
        {"a list across lines", "Accept: text/html\r\nAccept: application/json\r\n",
         "application/json", true},
        {"an empty Accept admits nothing", "Accept:\r\n", "text/html", false},
        {"malformed q", "Accept: text/html;q=2\r\n", "text/html", false},
        {"q with too many digits", "Accept: text/html;q=0.0001\r\n", "text/html", false},
        {"q above one", "Accept: text/html;q=1.5\r\n", "text/html", false},
        {"no slash", "Accept: html\r\n", "text/html", false},
        {"half a wildcard", "Accept: */html\r\n", "text/html", false},
        {"garbage", "Accept: ;;,,/,\"\"/;q=\r\n", "text/html", false},
        {"garbage beside a good range", "Accept: ;;;, text/html\r\n", "text/html", true},
        {"quotes split oddly", "Accept: text/plain;x=\"a, text/html\"\r\n", "text/html", false},
        {"obs-text", "Accept: text/ht\xE9ml\r\n", "text/html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceptsMediaType(requestWith(c.headers), c.type), c.accepted);
    }
}

TEST(RequestAccepts, ManyRangesStayLinear) {
    std::string ranges;
    for (int i = 0; i < 3000; ++i) ranges += "text/x" + std::to_string(i) + ",";
    EXPECT_FALSE(acceptsMediaType(requestWith("Accept: " + ranges + "\r\n"), "text/html"));
    EXPECT_TRUE(acceptsMediaType(requestWith("Accept: " + ranges + "*/*;q=0.5\r\n"), "text/html"));
}

TEST(RequestAccepts, KnowsAMediaType) {
    const struct {
        std::string_view type;
        bool valid;
    } cases[] = {{"application/json", true}, {"text/*", true}, {"json", false},
                 {"/json", false},           {"text/", false}, {"text/html; q=1", false},
                 {"text/ html", false},      {"a/b/c", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isMediaType(c.type), c.valid);
    }
}

// The head members come after the others and read the request their
// interpreter answers; outside a request they read as a request without
// headers.
TEST(RequestObject, HeadMembersReadTheRequestBeingAnswered) {
    const HttpRequest request =
        parseHttpRequest("GET /a?b HTTP/1.1\r\nHost: shop.test\r\nCookie: c=1\r\n\r\n");
    const auto content = std::make_shared<RequestContent>(request, BodyLimits{});
    const Value value = makeRequestValue(request, content, nullptr);
    std::string names;
    for (const auto& [name, member] : *value.asObject()) names += name + " ";
    EXPECT_EQ(names, "__halvix_request method path target body query form file json csrf "
                     "csrf_token query_data form_data files_data json_valid json_error json_data "
                     "header headers cookie cookies ip scheme host url accepts ");

    test::Script script;
    script.interpreter().setCallValue("request", value);
    script.run(R"(func f() { print([request.header("HOST"), request.cookie("c"), request.url,
                             request.ip, request.accepts("text/html"), request.headers,
                             request.cookies]) })");
    EXPECT_EQ(script.report("f()"), "[, , , , true, {}, {}]\n");
    RequestState state;
    state.request = &request;
    script.interpreter().setHostState(&state);
    EXPECT_EQ(script.report("f()"),
              "[shop.test, 1, http://shop.test/a?b, , true, {host: shop.test, cookie: c=1}, "
              "{c: 1}]\n");
    EXPECT_EQ(script.report("func g() { return request.header(nil) }\ng()"),
              "1:37 request.header() expects one string header name.");
}

} // namespace
} // namespace halvix::server
