#include "server/http_response.hpp"

#include "base/http.hpp"
#include "server/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace halvix::server {
namespace {

// The same instant as 784111777 seconds in DateOfEveryResponse, where HttpDateCache has to produce
// this text.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(HttpResponse, SerializesExactBytes) {
    HttpResponse response;
    response.body = "hi";
    EXPECT_EQ(serializeResponse(response, {}, kDate), "HTTP/1.1 200 OK\r\n"
                                                      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                                      "Content-Type: text/html; charset=utf-8\r\n"
                                                      "Content-Length: 2\r\n"
                                                      "Connection: close\r\n"
                                                      "X-Content-Type-Options: nosniff\r\n"
                                                      "\r\n"
                                                      "hi");
    // With no body set, Content-Length: 0 is still written, so a client knows the response ends
    // with its head.
    HttpResponse cookies;
    setStatus(cookies, 201);
    // Framing headers and Date a script sets are dropped: the server
    // writes its own.
    cookies.headers = {
        {"Set-Cookie", "a=1"},        {"content-length", "9"}, {"Transfer-Encoding", "chunked"},
        {"CONNECTION", "keep-alive"}, {"date", "yesterday"},   {"Set-Cookie", "b=2"}};
    // The dropped names are spelled in mixed case, so the match must ignore case. Both Set-Cookie
    // lines survive, in order and unmerged, since cookies cannot be joined into one header line.
    EXPECT_EQ(serializeResponse(cookies, {}, kDate), "HTTP/1.1 201 Created\r\n"
                                                     "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                                     "Content-Type: text/html; charset=utf-8\r\n"
                                                     "Content-Length: 0\r\n"
                                                     "Connection: close\r\n"
                                                     "X-Content-Type-Options: nosniff\r\n"
                                                     "Set-Cookie: a=1\r\n"
                                                     "Set-Cookie: b=2\r\n"
                                                     "\r\n");
    // A code without a registered phrase has an empty one (RFC 9112
    // section 4); the length counts bytes.
    HttpResponse odd;
    // The space after 299 stays although no phrase follows it, because the status line needs that
    // separator.
    setStatus(odd, 299);
    // Two characters but three bytes: 0x68, 0xC3 and 0xA9, hence Content-Length: 3.
    odd.body = "h\xC3\xA9";
    const std::string text = serializeResponse(odd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 299 \r\n")) << text;
    EXPECT_NE(text.find("Content-Length: 3\r\n"), std::string::npos);
}

// A keep-alive client reads the next response right after the head of
// these, so a body a script gave them must not follow it. They keep their
// other headers (a 304 those a cache refreshes).
TEST(HttpResponse, StatusesWithoutContent) {
    // An empty framing means that neither Content-Type nor Content-Length may appear. A 205
    // differs: it states a length of 0.
    const struct Case {
        std::int32_t code;
        std::string_view framing; // between the Date and Connection lines
    } cases[] = {
        {100, ""}, {101, ""}, {204, ""}, {205, "Content-Length: 0\r\n"}, {304, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        HttpResponse response;
        setStatus(response, c.code);
        response.body = "HELLO";
        response.headers = {{"ETag", "\"1\""}};
        // The phrase is taken from the response itself, so this test checks the framing and leaves
        // the phrases to ReasonPhrasesAndPages.
        const std::string expected =
            "HTTP/1.1 " + std::to_string(c.code) + " " + response.reason_phrase +
            "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + std::string(c.framing) +
            "Connection: keep-alive\r\nX-Content-Type-Options: nosniff\r\nETag: \"1\"\r\n\r\n";
        // The status alone already removes the body, so asking for the head only must not change a
        // byte.
        for (const bool headOnly : {false, true}) {
            EXPECT_EQ(serializeResponse(response, {.keepAlive = true, .headOnly = headOnly}, kDate),
                      expected);
        }
        EXPECT_FALSE(sendsBody(response, {}));
    }
}

TEST(HttpResponse, KeepAliveAndHeadFraming) {
    HttpResponse response;
    response.body = "hello";
    EXPECT_EQ(serializeResponse(response, {.keepAlive = true}, kDate),
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: keep-alive\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\nhello");
    // HEAD: the same head, the body's length, no body.
    EXPECT_EQ(serializeResponse(response, {.headOnly = true}, kDate),
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
    // A sender that relies on sendsBody must reach the same decision as the two serializations
    // above.
    EXPECT_TRUE(sendsBody(response, {}));
    EXPECT_FALSE(sendsBody(response, {.headOnly = true}));
}

TEST(HttpResponse, DateOfEveryResponse) {
    HttpDateCache cache;
    // The second call repeats the same second, which a cache may answer from memory; the third
    // moves on by one second and fails if the stored text is returned again. The last one lands on
    // a leap day in a year divisible by 400.
    EXPECT_EQ(cache.at(784111777), kDate);
    EXPECT_EQ(cache.at(784111777), kDate);
    EXPECT_EQ(cache.at(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
    EXPECT_EQ(cache.at(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(parseHttpDate(httpDate(951782400)), 951782400);

    // Undated serialization writes the current second.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    // The clock is read before and after the call, so the test holds even if a second passes in
    // between.
    const std::string text = serializeResponse(HttpResponse{});
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    const std::size_t at = text.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos) << text;
    // "\r\nDate: " is 8 bytes long, and the date format has a fixed width of 29, so kDate's size
    // cuts out exactly the value. The next check finds the line break right behind it.
    const std::string date = text.substr(at + 8, kDate.size());
    EXPECT_EQ(text.substr(at + 8 + kDate.size(), 2), "\r\n");
    const std::optional<std::int64_t> seconds = parseHttpDate(date);
    ASSERT_TRUE(seconds) << date;
    EXPECT_GE(*seconds, before);
    EXPECT_LE(*seconds, after);
}

TEST(HttpResponse, ControlBytesInHeadersBecomeSpaces) {
    HttpResponse response;
    // CR and LF each become one space, so "/next\r\nSet-Cookie" turns into "/next  Set-Cookie"
    // with two spaces. X-Term passes its length of 12 because the string would otherwise end at
    // the NUL, and its literal is split so that the "c" is not read as another hex digit of \x00.
    response.headers = {{"Location", "/next\r\nSet-Cookie: evil=1"},
                        {"X-Term", std::string("a\x1b[31mb\x00"
                                               "c\x7f\td",
                                               12)}};
    response.content_type = "text/plain\nX: y";
    const std::string text = serializeResponse(response);
    EXPECT_NE(text.find("Location: /next  Set-Cookie: evil=1\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/plain X: y\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-Term: a [31mb c \td\r\n"), std::string::npos) << text; // tab kept
    // The text Set-Cookie may remain inside a value, but it must not start a line, where a client
    // would take it for a header.
    EXPECT_EQ(text.find("\r\nSet-Cookie"), std::string::npos);
}

TEST(HttpResponse, ReasonPhrasesAndPages) {
    const struct {
        std::int64_t code;
        std::string_view phrase;
    } cases[] = {{100, "Continue"},
                 {200, "OK"},
                 {203, "Non-Authoritative Information"},
                 {204, "No Content"},
                 {206, "Partial Content"},
                 {226, "IM Used"},
                 {302, "Found"},
                 {304, "Not Modified"},
                 {308, "Permanent Redirect"},
                 {405, "Method Not Allowed"},
                 {413, "Content Too Large"},
                 {418, ""},
                 {422, "Unprocessable Content"},
                 {429, "Too Many Requests"},
                 {431, "Request Header Fields Too Large"},
                 {451, "Unavailable For Legal Reasons"},
                 {503, "Service Unavailable"},
                 {511, "Network Authentication Required"},
                 {299, ""},
                 {600, ""},
                 {-1, ""}};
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
                 {413, "Content Too Large"},
                 {501, "Not Implemented"},
                 {505, "HTTP Version Not Supported"}};
    for (const auto& page : pages) EXPECT_EQ(errorPage(page.code, "").reason_phrase, page.phrase);
}

} // namespace
} // namespace halvix::server
