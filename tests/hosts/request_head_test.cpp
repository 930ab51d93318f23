// What a route reads of the request's head, through the real binary: a
// route echoes header(), headers, cookie(), cookies, ip, scheme, host,
// url and accepts() as JSON, for requests from 127.0.0.1 with and without
// it listed as a proxy.
#include "runtime/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

constexpr std::string_view kEcho = R"(route "/echo" {
  return json({
    header: request.header(request.query("h")),
    headers: request.headers,
    cookie: request.cookie("c"),
    cookies: request.cookies,
    ip: request.ip,
    scheme: request.scheme,
    host: request.host,
    url: request.url,
    wants_json: request.accepts("application/json")
  })
}
)";

class RequestHead : public ::testing::Test {
protected:
    RequestHead() {
        writeFile(root_ / "app/main.hvx", std::string(kEcho));
        fs::create_directories(root_ / "views");
        fs::create_directories(root_ / "public");
    }

    // `halvix start` believing these proxies; it is killed when the test ends.
    void serve(std::string_view trustedProxies) {
        writeFile(root_ / "halvix.config.json",
                  R"({"open_browser": false, "live_reload": false, "trusted_proxies": )" +
                      std::string(trustedProxies) + "}");
        serving_ = test::serveHalvix({"start"}, root_);
        ASSERT_NE(serving_.port, 0) << serving_.process->output();
    }

    // The echo of GET /echo?h=<asked> with these header lines, written as
    // toJson writes it.
    std::string echo(std::string_view asked, std::string_view headers) {
        const std::string reply =
            test::exchange(serving_.port, "GET /echo?h=" + std::string(asked) + " HTTP/1.1\r\n" +
                                              std::string(headers) + "Connection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
        return toJson(parseJson(test::bodyOf(reply)));
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    test::ServingHalvix serving_;
};

struct Case {
    std::string_view name, asked, headers, expected;
};

TEST_F(RequestHead, AnUntrustedPeerIsTheClientAndItsForwardedHeadersAreNot) {
    serve("[]");
    for (
        const Case& c : std::initializer_list<Case>{
            {"forwarded headers from an untrusted peer", "x-forwarded-proto",
             "Host: Shop.Test:8080\r\nX-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: https\r\n",
             R"({"header":"https","headers":{"host":"Shop.Test:8080","x-forwarded-for":)"
             R"("203.0.113.9","x-forwarded-proto":"https","connection":"close"},"cookie":"",)"
             R"("cookies":{},"ip":"127.0.0.1","scheme":"http","host":"shop.test:8080",)"
             R"("url":"http://shop.test:8080/echo?h=x-forwarded-proto","wants_json":true})"},
            {"repeated lines, odd case, cookies", "X-A",
             "Host: h\r\nx-a: 1\r\nCookie: c=\"v 1\"; junk; c=2\r\nX-A:\r\nX-a: 3\r\n"
             "cookie: d=4\r\nAccept: text/html\r\n",
             R"({"header":"1, , 3","headers":{"host":"h","x-a":"1, , 3","cookie":)"
             R"("c=\"v 1\"; junk; c=2; d=4","accept":"text/html","connection":"close"},"cookie":"v 1","cookies":)"
             R"({"c":"v 1","d":"4"},"ip":"127.0.0.1","scheme":"http","host":"h",)"
             R"("url":"http://h/echo?h=X-A","wants_json":false})"},
            {"a host the server takes but no link should use", "missing",
             "Host: a,b\r\nAccept: ;;q=\x80, */*;q=0.\r\n",
             R"({"header":"","headers":{"host":"a,b","accept":";;q=\uFFFD, */*;q=0.",)"
             R"("connection":"close"},"cookie":"","cookies":{},"ip":"127.0.0.1",)"
             R"("scheme":"http","host":"","url":"/echo?h=missing","wants_json":false})"},
            {"a port past 65535", "host", "Host: x:99999\r\n",
             R"({"header":"x:99999","headers":{"host":"x:99999","connection":"close"},)"
             R"("cookie":"","cookies":{},"ip":"127.0.0.1","scheme":"http","host":"",)"
             R"("url":"/echo?h=host","wants_json":true})"},
        }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echo(c.asked, c.headers), toJson(parseJson(c.expected)));
    }
}

TEST_F(RequestHead, ATrustedProxyNamesTheClientAndTheScheme) {
    serve(R"(["127.0.0.1"])");
    for (
        const Case& c : std::initializer_list<Case>{
            {"https through the proxy", "x-forwarded-for",
             "Host: shop.test\r\nX-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: https\r\n"
             "Accept: application/*;q=0.5\r\n",
             R"({"header":"203.0.113.9","headers":{"host":"shop.test","x-forwarded-for":)"
             R"("203.0.113.9","x-forwarded-proto":"https","accept":"application/*;q=0.5",)"
             R"("connection":"close"},"cookie":"","cookies":{},"ip":"203.0.113.9",)"
             R"("scheme":"https","host":"shop.test","url":"https://shop.test/echo?h=x-forwarded-for",)"
             R"("wants_json":true})"},
            {"a scheme that is neither", "x",
             "Host: shop.test\r\nX-Forwarded-For: 2001:db8::7\r\nX-Forwarded-Proto: gopher\r\n",
             R"({"header":"","headers":{"host":"shop.test","x-forwarded-for":"2001:db8::7",)"
             R"("x-forwarded-proto":"gopher","connection":"close"},"cookie":"","cookies":{},)"
             R"("ip":"2001:db8::7","scheme":"http","host":"shop.test",)"
             R"("url":"http://shop.test/echo?h=x","wants_json":true})"},
        }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echo(c.asked, c.headers), toJson(parseJson(c.expected)));
    }
}

// Bad Host values never reach a route: the server refuses them first.
TEST_F(RequestHead, AMalformedHostIsRefusedBeforeTheRoute) {
    serve("[]");
    for (const std::string_view host : {"a b", "evil.com/x", "[::1",
                                        "a\x01"
                                        "b"}) {
        SCOPED_TRACE(host);
        const std::string reply = test::exchange(
            serving_.port, "GET /echo HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    }
}

} // namespace
} // namespace halvix
