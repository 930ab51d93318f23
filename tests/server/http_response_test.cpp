#include "server/http_response.hpp"

#include <gtest/gtest.h>

namespace halvix::server {
namespace {

TEST(HttpResponse, SerializesExactBytes) {
    HttpResponse response;
    response.body = "hi";
    EXPECT_EQ(serializeResponse(response), "HTTP/1.1 200 OK\r\n"
                                           "Content-Type: text/html; charset=utf-8\r\n"
                                           "Content-Length: 2\r\n"
                                           "Connection: close\r\n"
                                           "X-Content-Type-Options: nosniff\r\n"
                                           "\r\n"
                                           "hi");
    HttpResponse cookies;
    cookies.status_code = 204;
    cookies.reason_phrase = "No Content";
    // Framing headers a script sets are dropped: the server writes its own.
    cookies.headers = {{"Set-Cookie", "a=1"},
                       {"content-length", "9"},
                       {"Transfer-Encoding", "chunked"},
                       {"CONNECTION", "keep-alive"},
                       {"Set-Cookie", "b=2"}};
    EXPECT_EQ(serializeResponse(cookies), "HTTP/1.1 204 No Content\r\n"
                                          "Content-Type: text/html; charset=utf-8\r\n"
                                          "Content-Length: 0\r\n"
                                          "Connection: close\r\n"
                                          "X-Content-Type-Options: nosniff\r\n"
                                          "Set-Cookie: a=1\r\n"
                                          "Set-Cookie: b=2\r\n"
                                          "\r\n");
    HttpResponse odd;
    odd.status_code = -1;
    odd.reason_phrase = std::string(reasonPhraseFor(-1));
    odd.body = "h\xC3\xA9";
    const std::string text = serializeResponse(odd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 -1 Response\r\n"));
    EXPECT_NE(text.find("Content-Length: 3\r\n"), std::string::npos);
}

TEST(HttpResponse, KeepAliveAndHeadFraming) {
    HttpResponse response;
    response.body = "hello";
    EXPECT_EQ(serializeResponse(response, {.keepAlive = true}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: keep-alive\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\nhello");
    // HEAD: the same head, the body's length, no body.
    EXPECT_EQ(serializeResponse(response, {.headOnly = true}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
}

TEST(HttpResponse, ControlBytesInHeadersBecomeSpaces) {
    HttpResponse response;
    response.headers = {{"Location", "/next\r\nSet-Cookie: evil=1"},
                        {"X-Term", std::string("a\x1b[31mb\x00"
                                               "c\x7f\td",
                                               12)}};
    response.content_type = "text/plain\nX: y";
    const std::string text = serializeResponse(response);
    EXPECT_NE(text.find("Location: /next  Set-Cookie: evil=1\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/plain X: y\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-Term: a [31mb c \td\r\n"), std::string::npos) << text; // tab kept
    EXPECT_EQ(text.find("\r\nSet-Cookie"), std::string::npos);
}

TEST(HttpResponse, ReasonPhrasesAndPages) {
    const struct {
        int code;
        std::string_view phrase;
    } cases[] = {{200, "OK"},
                 {201, "Created"},
                 {204, "No Content"},
                 {301, "Moved Permanently"},
                 {302, "Found"},
                 {303, "See Other"},
                 {307, "Temporary Redirect"},
                 {308, "Permanent Redirect"},
                 {400, "Bad Request"},
                 {401, "Unauthorized"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {405, "Method Not Allowed"},
                 {422, "Unprocessable Entity"},
                 {500, "Internal Server Error"},
                 {299, "Response"},
                 {503, "Response"}};
    for (const auto& c : cases) EXPECT_EQ(reasonPhraseFor(c.code), c.phrase) << c.code;

    EXPECT_EQ(notFoundPage("GET", "/x").body,
              "<h1>404 Not Found</h1><p>No Halvix route matched GET /x.</p>");
    const HttpResponse notAllowed = methodNotAllowedPage();
    EXPECT_EQ(notAllowed.body, "<h1>405 Method Not Allowed</h1><p>Supported methods: GET, HEAD, "
                               "POST, PUT, PATCH, DELETE.</p>");
    EXPECT_EQ(notAllowed.headers, (HeaderList{{"Allow", "GET, HEAD, POST, PUT, PATCH, DELETE"}}));
    EXPECT_EQ(forbiddenPage().body, "<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>");
    const HttpResponse full = queueFullPage();
    EXPECT_EQ(full.status_code, 503);
    EXPECT_EQ(full.reason_phrase, "Service Unavailable");
    EXPECT_EQ(full.body,
              "<h1>503 Service Unavailable</h1><p>The Halvix request queue is full.</p>");
    EXPECT_EQ(full.error, "[WARN] queue overflow");
    EXPECT_EQ(errorPage(400, "why").body, "<h1>400 Bad Request</h1><p>why</p>");
    // What a page quotes is escaped: a message may hold what a client sent.
    EXPECT_EQ(errorPage(500, "Object has no key '<script>x</script>' & more").body,
              "<h1>500 Internal Server Error</h1><p>Object has no key &#39;&lt;script&gt;x&lt;/"
              "script&gt;&#39; &amp; more</p>");
    EXPECT_EQ(notFoundPage("GET", "/<img src=x onerror=alert(1)>").body,
              "<h1>404 Not Found</h1><p>No Halvix route matched GET /&lt;img src=x "
              "onerror=alert(1)&gt;.</p>");
    const struct {
        int code;
        std::string_view phrase;
    } pages[] = {{408, "Request Timeout"},
                 {413, "Payload Too Large"},
                 {501, "Not Implemented"},
                 {505, "HTTP Version Not Supported"}};
    for (const auto& page : pages) EXPECT_EQ(errorPage(page.code, "").reason_phrase, page.phrase);
}

} // namespace
} // namespace halvix::server
