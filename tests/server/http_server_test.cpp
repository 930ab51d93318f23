// The HTTP server over real loopback sockets: routing, framing, deadlines,
// keep-alive, overflow, stopping and the limits a client cannot get past.
#include "server/http_server.hpp"

#include "lang/errors.hpp"
#include "platform/socket.hpp"
#include "server/http_date.hpp"
#include "server/request_reader.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/script.hpp"
#include "support/server_thread.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace halvix::server {
namespace {

using namespace std::chrono_literals;
using test::bodyOf;
using test::Client;
using test::eventually;
using test::exchange;
using test::requestIdOf;

// Every response carries one Date, the server's own pages too (RFC 9110
// section 6.6.1): a time in IMF-fixdate, not in the future.
void expectDated(const std::string& reply) {
    // Used on replies of every kind. The first Date must lie before the blank line that ends the
    // head, so one in the body does not count. If there is none, find gives npos, which is not
    // below headEnd, and the check fails. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    const std::size_t headEnd = reply.find("\r\n\r\n");
    const std::size_t at = reply.find("\r\nDate: ");
    ASSERT_LT(at, headEnd) << reply;
    EXPECT_EQ(reply.find("\r\nDate: ", at + 1), std::string::npos) << reply;
    // Skips the 8 bytes of "\r\nDate: "; the value then runs to the next line break.
    const std::size_t start = at + 8;
    const std::optional<std::int64_t> date =
        parseHttpDate(reply.substr(start, reply.find("\r\n", start) - start));
    ASSERT_TRUE(date.has_value()) << reply;
    // Server and test read the same machine's clock, and the server wrote its date earlier, so a
    // later date would be an error.
    EXPECT_LE(*date, static_cast<std::int64_t>(std::time(nullptr)));
}

// Writes the file first and then opens it, so the returned handle refers to the finished bytes.
// Ownership is shared, which lets each StaticFile refer to the same open file.
std::shared_ptr<const platform::ReadOnlyFile> fileHolding(const std::filesystem::path& path,
                                                          std::string_view bytes) {
    test::writeFile(path, bytes);
    return std::make_shared<const platform::ReadOnlyFile>(
        std::move(platform::ReadOnlyFile::open(path).value()));
}

// Answers a handful of paths; /slow waits until released.
class TestApplication final : public Application {
public:
    // Serves a single file, and hands out the one opened at construction instead of opening it for
    // each request.
    std::optional<StaticFile> findStaticFile(const std::string& path) const override {
        if (path != "/static.txt") return std::nullopt;
        return StaticFile{"text/plain; charset=utf-8", file_, "no-cache"};
    }

    // /wait is held until released; when the server holds no more, it
    // reaches routeRequest.
    bool holds(const HttpRequest& request) const override { return request.path == "/wait"; }

    std::optional<HttpResponse> routeRequest(const HttpRequest& request) override {
        if (!hasRoute(request)) return std::nullopt;
        HttpResponse response;
        if (request.path == "/boom") throw std::runtime_error("kaboom");
        if (request.path == "/slow") {
            std::unique_lock lock(mutex_);
            ++slowStarted_;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return released_; });
        }
        if (request.path == "/upload") {
            const FormBody form = parseFormBody(request);
            response.body = std::to_string(form.files.empty() ? 0 : form.files[0].size);
        } else if (request.path == "/echo") {
            response.body = request.body.view();
        } else if (request.path == "/big") {
            response.body.assign(kBigBody, 'b');
        } else {
            response.body = request.path.substr(1);
        }
        return response;
    }

    // Blocks until count /slow requests have entered the handler since construction. It also
    // returns after 10 s without saying so, and the checks that follow then fail.
    void waitForSlowRequests(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return slowStarted_ >= count; });
    }
    void release() {
        // Setting the flag under the mutex closes the gap between a waiter's test of it and its
        // going to sleep, in which the notification would be lost.
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // More than the loopback socket buffers hold.
    static constexpr std::size_t kBigBody = 64 * 1024 * 1024;

private:
    // The method matters only for /post-only: a GET there counts as no route at all and gets a
    // 404, not a 405.
    static bool hasRoute(const HttpRequest& request) {
        if (request.path == "/post-only") return request.method == "POST";
        return request.path == "/hello" || request.path == "/slow" || request.path == "/boom" ||
               request.path == "/upload" || request.path == "/echo" || request.path == "/big" ||
               request.path == "/wait";
    }

    // Guards slowStarted_ and released_. changed_ serves both directions: the handler announces a
    // start, the test announces the release.
    std::mutex mutex_;
    std::condition_variable changed_;
    int slowStarted_ = 0;
    bool released_ = false;
    // Must stay above file_, whose initializer writes into this folder. Members are destroyed in
    // reverse, so this object's hold on the file ends before the folder goes.
    test::TempDir folder_;
    std::shared_ptr<const platform::ReadOnlyFile> file_ =
        fileHolding(folder_.path() / "static.txt", "static bytes");
};

struct Completed {
    std::string method, path, error;
    int status = 0;
    bool queueOverflow = false;
};

// A server on an ephemeral port of 127.0.0.1, run on its own thread; the
// calls of its completion and overflow callbacks are recorded.
class Server {
public:
    explicit Server(TestApplication& application, std::size_t workers = 2, std::size_t queue = 0,
                    ServerSettings settings = {})
        : server_(
              application, 0,
              [this](const HttpRequest& request, const HttpResponse& response) {
                  const std::lock_guard lock(mutex_);
                  completed_.push_back(
                      {request.method, request.path, response.error, response.status_code});
              },
              workers, queue, test::loopbackSettings(std::move(settings))),
          thread_(recordingOverflows(server_)) {}

    std::uint16_t port() const { return server_.listeningPort(); }
    // Returns a copy made under the lock, so a test can index it while the server goes on adding
    // entries. A reply can reach the client before its entry is here, which is why tests poll with
    // eventually.
    std::vector<Completed> completed() {
        const std::lock_guard lock(mutex_);
        return completed_;
    }
    HttpServer& server() { return server_; }
    void stop() { thread_.stop(); }

private:
    // Before the server runs.
    HttpServer& recordingOverflows(HttpServer& server) {
        server.onOverflow([this](const HttpResponse& page) {
            const std::lock_guard lock(mutex_);
            completed_.push_back({"", "", page.error, page.status_code, true});
        });
        return server;
    }

    // The order of these members matters. The callback uses mutex_ and completed_, so they are
    // built before server_ and outlive it. thread_ runs server_, so it comes last and is destroyed
    // first.
    std::mutex mutex_;
    std::vector<Completed> completed_;
    HttpServer server_;
    test::ServerThread thread_;
};

// Default settings with some changed.
ServerSettings tuned(const std::function<void(ServerSettings&)>& change) {
    // Changing a default-built object keeps each test down to the settings it is about.
    ServerSettings settings;
    change(settings);
    return settings;
}

// A complete HTTP/1.1 request. The Host line is needed: without it the server answers 400. The
// path may carry a query, as in "/wait?first".
std::string get(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(HttpServer, ConstructorDefaults) {
    TestApplication application;
    // Zero workers and a zero queue limit select the defaults, 4 and 64. The server is neither
    // started nor bound here.
    const HttpServer server(application, 0, {}, 0, 0);
    EXPECT_EQ(server.workerCount(), 4U);
    EXPECT_EQ(server.queueLimit(), 64U);
    const ServerSettings& settings = server.settings();
    EXPECT_EQ(settings.maxConnections, 10000U);
    EXPECT_EQ(settings.headerTimeout, 10s);
    EXPECT_EQ(settings.bodyTimeout, 30s);
    // Zero turns keep-alive off: a server with this setting closes after one response.
    EXPECT_EQ(settings.keepAliveTimeout, 0s);
    EXPECT_EQ(settings.maxRequestsPerConnection, 1000U);
    EXPECT_EQ(settings.shutdownTimeout, 10s);
}

TEST(HttpServer, RoutesRequests) {
    TestApplication application;
    Server server(application);
    const std::string hello = exchange(server.port(), get("/hello"));
    expectDated(hello);
    const std::size_t dateEnd = hello.find("\r\nContent-Type");
    ASSERT_NE(dateEnd, std::string::npos) << hello;
    EXPECT_TRUE(hello.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << hello;
    const std::string id = requestIdOf(hello);
    EXPECT_EQ(id.size(), 32U) << hello;
    EXPECT_EQ(hello.substr(dateEnd), "\r\nContent-Type: text/html; charset=utf-8\r\n"
                                     "Content-Length: 5\r\nConnection: close\r\n"
                                     "X-Content-Type-Options: nosniff\r\n"
                                     "X-Request-Id: " +
                                         id + "\r\n\r\nhello");
    const std::string file = exchange(server.port(), get("/static.txt"));
    expectDated(file);
    EXPECT_NE(file.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(file), "static bytes");

    const std::string missing = exchange(server.port(), get("/post-only"));
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n"));
    expectDated(missing);
    EXPECT_EQ(bodyOf(missing),
              "<h1>404 Not Found</h1><p>No Halvix route matched GET /post-only.</p>");
    EXPECT_EQ(bodyOf(exchange(server.port(), "post /post-only HTTP/1.1\r\nHost: x\r\n\r\n")),
              "post-only");

    const std::string options =
        exchange(server.port(), "OPTIONS /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(options.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_NE(options.find("\r\nAllow: GET, HEAD, POST, PUT, PATCH, DELETE\r\n"),
              std::string::npos);

    const std::string malformed = exchange(server.port(), "GET /\r\n\r\n");
    EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(bodyOf(malformed), "<h1>400 Bad Request</h1><p>Malformed HTTP request line.</p>");
    EXPECT_EQ(bodyOf(exchange(server.port(), "GET /hello HTTP/1.1\r\nHost")),
              "<h1>400 Bad Request</h1><p>Malformed HTTP request.</p>");
    EXPECT_EQ(bodyOf(exchange(server.port(), "GET /hello?x=%zz HTTP/1.1\r\nHost: x\r\n\r\n")),
              "<h1>400 Bad Request</h1><p>stoi</p>");

    const std::string boom = exchange(server.port(), get("/boom"));
    EXPECT_TRUE(boom.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(bodyOf(boom), "<h1>500 Internal Server Error</h1><p>kaboom</p>");

    // A client that connects and leaves without a word gets nothing and is
    // not reported: the request after it is the next one reported.
    EXPECT_EQ(exchange(server.port(), ""), "");
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/hello"))), "hello");
    ASSERT_TRUE(eventually([&] { return server.completed().size() >= 7; }));
    const std::vector<Completed> completed = server.completed();
    ASSERT_EQ(completed.size(), 7U); // the three 400 pages are not reported
    EXPECT_EQ(completed[5].status, 500);
    EXPECT_EQ(completed[5].error, "kaboom");
    EXPECT_EQ(completed[6].path, "/hello");
}

TEST(HttpServer, HeadIsAnsweredAsGetWithoutItsBody) {
    TestApplication application;
    Server server(application);
    for (const std::string_view path : {"/hello", "/static.txt", "/post-only"}) {
        SCOPED_TRACE(path);
        const std::string asGet = exchange(server.port(), get(path));
        const std::string asHead =
            exchange(server.port(), "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_FALSE(bodyOf(asGet).empty());
        // Each request has an id of its own; the rest is the same.
        std::string head = asGet.substr(0, asGet.size() - bodyOf(asGet).size());
        const std::string id = requestIdOf(asGet);
        ASSERT_FALSE(id.empty());
        head.replace(head.find(id), id.size(), requestIdOf(asHead));
        EXPECT_EQ(asHead, head);
    }
    EXPECT_EQ(server.completed()[1].method, "HEAD");
}

TEST(HttpServer, FramingCases) {
    TestApplication application;
    // One MiB is 1048576, the number in the 413 messages below.
    Server server(application, 2, 0, tuned([](ServerSettings& s) { s.maxBodySize = 1024 * 1024; }));
    // This prefix and the next stop before the blank line, so each case can add its own headers
    // and then end the head itself.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // Some inputs sit exactly on an edge. Chunk sizes are hexadecimal: "A" announces the ten bytes
    // 0123456789, and 100001 is 1048577, one byte above the limit, so the size line alone decides.
    // The length -4294967295 would wrap to 1 in 32 bits and match the single byte sent, so it must
    // be refused as text. The 23-digit length exceeds 64 bits and is reported as
    // 18446744073709551615, the largest value, giving a 413 and not a 400.
    const struct {
        std::string_view name;
        // The raw bytes as sent. Several end early on purpose (a cut chunk, a head of more than
        // 70000 bytes with no end), so the server has to answer without the rest.
        std::string request;
        std::string_view status; // the status line's code and phrase
        std::string body;        // the echoed body, or the error page's message
    } cases[] = {
        {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "200 OK", "hello world"},
        {"extensions and trailers",
         post + "Transfer-Encoding: Chunked\r\n\r\n5;a=b\r\nhello\r\nA ; x\r\n0123456789\r\n"
                "0;last\r\nX-Trailer: t\r\n\r\n",
         "200 OK", "hello0123456789"},
        {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", "400 Bad Request",
         "Malformed chunked request body."},
        {"chunk without its line break", chunked + "5\r\nhelloXY0\r\n\r\n", "400 Bad Request",
         "Malformed chunked request body."},
        {"chunk line too long", chunked + "5;" + std::string(5000, 'x') + "\r\n", "400 Bad Request",
         "Malformed chunked request body."},
        {"chunks above the limit", chunked + "100001\r\n" + std::string(1000, 'x'),
         "413 Content Too Large", "Request body is larger than the limit of 1048576 bytes."},
        {"chunked cut short", chunked + "5\r\nhel", "400 Bad Request",
         "The request body ended before its last chunk."},
        {"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", "501 Not Implemented",
         "Only the chunked transfer coding is supported."},
        {"chunked after another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         "501 Not Implemented", "Only the chunked transfer coding is supported."},
        {"both framings", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
         "400 Bad Request", "A request must not carry both Transfer-Encoding and Content-Length."},
        {"chunked in HTTP/1.0",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request",
         "An HTTP/1.0 request must not carry Transfer-Encoding."},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "400 Bad Request", "Conflicting Content-Length headers."},
        {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         "200 OK", "abc"},
        {"length with letters", post + "Content-Length: 3abc\r\n\r\nabc", "400 Bad Request",
         "Invalid Content-Length header."},
        {"length with a sign", post + "Content-Length: +3\r\n\r\nabc", "400 Bad Request",
         "Invalid Content-Length header."},
        {"negative length", post + "Content-Length: -4294967295\r\n\r\nx", "400 Bad Request",
         "Invalid Content-Length header."},
        {"length as a list", post + "Content-Length: 3, 3\r\n\r\nabc", "400 Bad Request",
         "Invalid Content-Length header."},
        {"huge length", post + "Content-Length: 99999999999999999999999\r\n\r\n",
         "413 Content Too Large",
         "Request body of 18446744073709551615 bytes is larger than the limit of 1048576 bytes."},
        {"bytes after the body", post + "Content-Length: 2\r\n\r\nhello", "200 OK", "he"},
        {"white space around the length", post + "Content-Length:  2 \r\n\r\nhi", "200 OK", "hi"},
        {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported",
         "Only HTTP/1.0 and HTTP/1.1 are supported."},
        {"lower-case version", "GET /hello http/1.1\r\nHost: x\r\n\r\n",
         "505 HTTP Version Not Supported", "Only HTTP/1.0 and HTTP/1.1 are supported."},
        {"four parts", "GET /hello HTTP/1.1 extra\r\nHost: x\r\n\r\n", "400 Bad Request",
         "Malformed HTTP request line."},
        {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "400 Bad Request",
         "An HTTP/1.1 request must carry a Host header."},
        {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request",
         "A request must carry one Host header."},
        {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", "200 OK", "hello"},
        {"bare line feeds", "GET /hello HTTP/1.1\nHost: x\n\n", "200 OK", "hello"},
        {"space before the colon", post + "Content-Length : 2\r\n\r\nhi", "400 Bad Request",
         "Malformed HTTP header."},
        {"folded header", "GET /hello HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"head too long", "GET /hello HTTP/1.1\r\nX: " + std::string(70000, 'a'), "400 Bad Request",
         "Malformed HTTP request."},
        {"control byte in a value", hello + "X: a\x07\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"NUL in a value", hello + "X: a" + std::string(1, '\0') + "\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"bare CR in a value", hello + "X: a\rb\r\n\r\n", "400 Bad Request",
         "Bare CR in the HTTP request head."},
        {"bare CR ending a line", hello + "X: a\rY: b\r\n\r\n", "400 Bad Request",
         "Bare CR in the HTTP request head."},
        {"obs-text in a value", hello + "X: caf\xC3\xA9\r\n\r\n", "200 OK", "hello"},
        {"brackets in a name", hello + "X-Invalid[]: a\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"NUL in a name", hello + "X" + std::string(1, '\0') + ": a\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"0xFF in a name", hello + "X\xFF: a\r\n\r\n", "400 Bad Request", "Malformed HTTP header."},
        {"parenthesis in a name", hello + "X(: a\r\n\r\n", "400 Bad Request",
         "Malformed HTTP header."},
        {"Transfer-Encoding with a control byte",
         post + "Transfer-Encoding\x01: chunked\r\nContent-Length: 2\r\n\r\nhi", "400 Bad Request",
         "Malformed HTTP header."},
        {"control byte in the target", "GET /hel\x01lo HTTP/1.1\r\nHost: x\r\n\r\n",
         "400 Bad Request", "Malformed HTTP request line."},
        {"method not a token", "GE(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request",
         "Malformed HTTP request line."},
        {"absolute form", "GET http://example.com:8080/hello?x HTTP/1.1\r\nHost: other\r\n\r\n",
         "200 OK", "hello"},
        {"absolute form, scheme in capitals", "GET HTTPS://x/hello HTTP/1.1\r\nHost: x\r\n\r\n",
         "200 OK", "hello"},
        {"absolute form without Host", "GET http://x/hello HTTP/1.1\r\n\r\n", "400 Bad Request",
         "An HTTP/1.1 request must carry a Host header."},
        {"absolute form, another scheme", "GET ftp://x/hello HTTP/1.1\r\nHost: x\r\n\r\n",
         "400 Bad Request", "A request target URI must use the http or https scheme."},
        {"absolute form with userinfo", "GET http://u@x/hello HTTP/1.1\r\nHost: x\r\n\r\n",
         "400 Bad Request", "Invalid host in the request target."},
        {"invalid Host", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request",
         "Invalid Host header."},
        {"a stray CRLF first", "\r\n" + get("/hello"), "200 OK", "hello"},
        {"a stray LF first", "\n" + get("/hello"), "200 OK", "hello"},
        {"empty lines without end", std::string(2 * (kMaxEmptyLinesBeforeRequest + 1), '\n'),
         "400 Bad Request", "Empty HTTP request."},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed",
         "Supported methods: GET, HEAD, POST, PUT, PATCH, DELETE."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, so bytes left over from one, such as "llo" after a
        // length of 2, cannot reach the next.
        const std::string reply = exchange(server.port(), c.request);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::string(c.status) + "\r\n")) << reply;
        expectDated(reply);
        const std::string body = bodyOf(reply);
        // Successful cases compare the whole body, since /echo returns what the server took as the
        // body and so shows where it ended. Error pages are searched for the message between its
        // paragraph tags.
        if (c.status.starts_with("200")) {
            EXPECT_EQ(body, c.body);
        } else {
            EXPECT_NE(body.find("<p>" + c.body + "</p>"), std::string::npos) << body;
            // Keep-alive is off in this server, so close is expected here anyway;
            // KeepAliveAsTheClientAsks checks an error page with it switched on.
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
        }
    }
}

TEST(HttpServer, BodiesArriveWhole) {
    TestApplication application;
    Server server(application, 2, 0,
                  tuned([](ServerSettings& s) { s.maxBodySize = 2 * 1024 * 1024; }));

    // One MiB of file data stays under the 2 MiB limit with the multipart lines added, and is too
    // much to arrive in a single read.
    const std::string file(1024 * 1024, 'z');
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + file +
        "\r\n--B--\r\n";
    // Anything written relative to the working directory during the upload lands in this folder.
    // cwd is declared second, so it is destroyed before the folder it points to.
    const test::TempDir dir;
    const test::ScopedWorkingDirectory cwd(dir.path());
    const std::string upload =
        exchange(server.port(), "POST /upload HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: multipart/form-data; boundary=B\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    // The size of the file part alone, without the boundary and header lines that Content-Length
    // also counts.
    EXPECT_EQ(bodyOf(upload), std::to_string(file.size()));

    // Refused before any body byte is read, and the reply is not lost.
    const std::string tooLarge = exchange(
        server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
                           std::string(4096, 'x'));
    // The announced 3000000 bytes are above 2097152, so the head settles it. Only 4096 bytes are
    // sent, and the client must still be able to read the whole page.
    EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << tooLarge;
    EXPECT_EQ(bodyOf(tooLarge), "<h1>413 Content Too Large</h1><p>Request body of 3000000 bytes is "
                                "larger than the limit of 2097152 bytes.</p>");

    // A body that ends before its Content-Length is refused, not parsed.
    const std::string partial = exchange(
        server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b");
    // Ten bytes came of the 100 announced. Echoing them with a 200 would pass off a cut request as
    // a complete one.
    EXPECT_EQ(bodyOf(partial),
              "<h1>400 Bad Request</h1><p>The request body ended before its Content-Length.</p>");
}

TEST(HttpServer, AnswersExpectContinue) {
    TestApplication application;
    Server server(application);
    Client client(server.port());
    // Only the head is sent. The client holds back its five bytes until the server asks for them,
    // so a server that just waited would leave both sides stuck. The capital C shows that the
    // value is matched without regard to case.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    // The interim response is 25 bytes long, so it fits in one read with room to spare. Comparing
    // all that was read also shows that nothing follows it yet.
    char interim[64];
    const ssize_t count = platform::receiveSome(client.socket(), interim, sizeof interim);
    ASSERT_GT(count, 0);
    EXPECT_EQ(std::string(interim, static_cast<std::size_t>(count)),
              "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_EQ(bodyOf(client.receive()), "hello");

    // With the body in the same packet there is no interim response.
    const std::string together =
        exchange(server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                "Content-Length: 2\r\n\r\nhi");
    // An interim response would come first in the reply, so a 200 at the very start proves there
    // was none.
    EXPECT_TRUE(together.starts_with("HTTP/1.1 200 OK\r\n")) << together;
}

// RFC 9110 section 10.1.1: never 100 (Continue) to an HTTP/1.0 client.
TEST(HttpServer, NoInterimResponseForHttp10) {
    TestApplication application;
    Server server(application, 1);
    Client old(server.port());
    old.send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Accepted later, so read later: once it is asked to continue, the head
    // above has been read on its own.
    Client later(server.port());
    // This HTTP/1.1 client acts as a signal. Its body is never sent; only its interim response is
    // of interest.
    later.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(later.receive(), "HTTP/1.1 100 Continue\r\n\r\n");
    old.send("hello");
    const std::string reply = old.receive();
    // The old client has read nothing until now. Had the server sent it a 100, that would stand
    // before the 200 here.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(bodyOf(reply), "hello");
}

TEST(HttpServer, SlowClientsGet408WhileOthersAreServed) {
    TestApplication application;
    // With a single worker, a slow client that occupied it would hold up everyone else. Both
    // deadlines are short, so the test can wait for them to pass.
    Server server(application, 1, 0, tuned([](ServerSettings& s) {
                      s.headerTimeout = 300ms;
                      s.bodyTimeout = 300ms;
                  }));
    Client silent(server.port());
    Client slowBody(server.port());
    // Three bytes of ten: the head is complete, so this connection runs into the body deadline and
    // not the header one.
    slowBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // A byte every 50 ms keeps the connection busy but not its deadline.
    Client trickle(server.port());
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        const std::string head = get("/hello");
        // Stops one byte short, so the request can never become complete. The head has 32 bytes;
        // 31 of them at 50 ms each take about 1.5 s, far past the 300 ms deadline. The flag ends
        // the loop once the reply is in.
        for (std::size_t i = 0; i < head.size() - 1 && !answered; ++i) {
            trickle.send(head.substr(i, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    // Asked while the three slow connections are being dealt with, and answered by the only
    // worker.
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/hello"))), "hello");

    const std::string timedOut = trickle.receive();
    answered = true;
    // Joined before the checks below, so no other thread still uses trickle when the test asks
    // whether it was closed.
    sender.join();
    EXPECT_TRUE(timedOut.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << timedOut;
    expectDated(timedOut);
    EXPECT_EQ(bodyOf(timedOut),
              "<h1>408 Request Timeout</h1><p>The request did not arrive in time.</p>");
    EXPECT_TRUE(trickle.closedByServer());
    EXPECT_TRUE(slowBody.receive().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    // A connection that sent nothing is closed without a word.
    EXPECT_TRUE(silent.closedByServer());
}

TEST(HttpServer, MoreSlowClientsThanWorkersDoNotDelayARequest) {
    TestApplication application;
    Server server(application, 1);
    std::vector<Client> slow;
    // Eight unfinished requests against one worker. Each has sent 4 of its 100 bytes, so none is
    // ready to be handled.
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back(server.port());
        slow.back().send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npart");
    }
    // With a worker per connection this would wait for the slow ones'
    // deadlines, longer than the client waits.
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/hello"))), "hello");
}

TEST(HttpServer, SixtyFourConcurrentConnectionsAreAllAnswered) {
    TestApplication application;
    Server server(application); // 2 workers, a queue of 32
    // Sized up front and never resized, so each thread can write to its own element by reference
    // without a lock. The replies are read only after all threads have been joined.
    std::vector<std::string> replies(64);
    std::vector<std::thread> clients;
    for (std::string& reply : replies) {
        // 64 requests can exceed the 2 being handled and the 32 in the queue. Those left over have
        // to wait for a place and must not be refused.
        clients.emplace_back([&] { reply = exchange(server.port(), get("/hello")); });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& reply : replies) EXPECT_EQ(bodyOf(reply), "hello") << reply;
}

TEST(HttpServer, ARequestThatFindsTheQueueFullWaitsThenGets503) {
    TestApplication application;
    Server server(application, 1, 1, tuned([](ServerSettings& s) { s.queueTimeout = 200ms; }));
    std::thread busy([&] { (void)exchange(server.port(), get("/slow")); });
    application.waitForSlowRequests(1);
    // One waits in the queue, the other for a place in it.
    Client first(server.port());
    Client second(server.port());
    first.send(get("/hello"));
    second.send(get("/hello"));
    ASSERT_TRUE(eventually([&] {
        const std::vector<Completed> completed = server.completed();
        return !completed.empty() && completed[0].queueOverflow;
    }));
    application.release();
    const std::string replies[] = {first.receive(), second.receive()};
    for (const std::string& reply : replies) expectDated(reply);
    std::vector<std::string> bodies = {bodyOf(replies[0]), bodyOf(replies[1])};
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies[0],
              "<h1>503 Service Unavailable</h1><p>The Halvix request queue is full.</p>");
    EXPECT_EQ(bodies[1], "hello");
    const Completed overflow = server.completed()[0];
    EXPECT_EQ(overflow.status, 503);
    busy.join();
}

// A stop answers every request a client had sent, even in part (a load
// balancer cannot retry a POST that vanished), and closes connections
// waiting between requests.
TEST(HttpServer, StoppingAnswersWhatWasSentAndClosesIdleConnections) {
    TestApplication application;
    Server server(application, 1);
    Client between(server.port());
    between.send(get("/hello"));
    EXPECT_EQ(bodyOf(between.receive()), "hello"); // kept alive, waiting between requests
    std::string slow;
    std::thread busy([&] { slow = exchange(server.port(), get("/slow")); });
    // The worker is taken from here on, so the next complete request has to stay in the queue.
    // pendingRequests() confirms that it did before the stop begins.
    application.waitForSlowRequests(1);
    Client queued(server.port());
    queued.send(get("/hello"));
    ASSERT_TRUE(eventually([&] { return server.server().pendingRequests() == 1; }));
    Client partial(server.port());
    partial.send("GET /hel"); // not a whole request yet

    // stop() runs on a thread of its own because the test still has to release /slow and send the
    // rest of a request while the server is stopping.
    std::thread stopper([&] { server.stop(); });
    EXPECT_TRUE(between.closedByServer());
    application.release();
    // Completes "GET /hel" to a request for /hello after the stop was asked for. The reply must
    // come, and must announce that the connection closes.
    partial.send("lo HTTP/1.1\r\nHost: test\r\n\r\n");
    const std::string finished = partial.receive();
    EXPECT_EQ(bodyOf(finished), "hello");
    EXPECT_NE(finished.find("\r\nConnection: close\r\n"), std::string::npos);
    const std::string answered = queued.receive();
    EXPECT_EQ(bodyOf(answered), "hello");
    EXPECT_NE(answered.find("\r\nConnection: close\r\n"), std::string::npos);
    stopper.join();
    busy.join();
    // Read only after busy has been joined, since that thread writes the string.
    EXPECT_EQ(bodyOf(slow), "slow");
    // The port number can still be asked for after the stop, but nothing listens there any more.
    EXPECT_FALSE(platform::connectToLoopback(server.port()).valid());
}

// Stopping closes a connection that has sent nothing within about a second,
// well before the head and stop deadlines, while one that sent part of a
// request is still read and answered.
TEST(HttpServer, StoppingClosesSilentConnectionsSoon) {
    TestApplication application;
    Server server(application, 1, 0, tuned([](ServerSettings& s) {
                      s.headerTimeout = 20s; // both above a client read's ten seconds
                      s.shutdownTimeout = 20s;
                  }));
    Client silent(server.port());
    Client partial(server.port());
    partial.send("GET /hel");
    // Both connections must be accepted before the stop begins; one still waiting to be accepted
    // would not test what happens to an open connection.
    ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 2; }));

    std::thread stopper([&] { server.stop(); });
    EXPECT_TRUE(silent.closedByServer()); // a read waits ten seconds at most
    // Sent after the silent connection was closed, so this shows that the two are treated
    // differently.
    partial.send("lo HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answered = partial.receive();
    EXPECT_EQ(bodyOf(answered), "hello");
    EXPECT_NE(answered.find("\r\nConnection: close\r\n"), std::string::npos);
    stopper.join();
}

TEST(HttpServer, KeepAliveSequencesAndPipelining) {
    TestApplication application;
    Server server(application, 2, 0, tuned([](ServerSettings& s) {
                      // The responses are counted through the test: one, then three pipelined,
                      // then the fifth, which must say close although the client did not ask for
                      // it.
                      s.maxRequestsPerConnection = 5;
                      s.keepAliveTimeout = 10s;
                  }));
    Client client(server.port());
    client.send(get("/hello"));
    const std::string first = client.receive();
    EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
    EXPECT_EQ(bodyOf(first), "hello");

    // Three requests in one write are answered in order.
    client.send(get("/static.txt") +
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(client.receive()), "static bytes");
    EXPECT_EQ(bodyOf(client.receive()), "abc");
    // The argument marks this as the reply to HEAD: it states a length of 5, but no body follows,
    // and waiting for one would stall the client.
    const std::string head = client.receive(true);
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;

    // The fifth response is the last one.
    client.send(get("/hello"));
    const std::string last = client.receive();
    EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
    EXPECT_TRUE(client.closedByServer());
}

TEST(HttpServer, KeepAliveAsTheClientAsks) {
    TestApplication application;
    Server server(application, 2, 0, tuned([](ServerSettings& s) { s.keepAliveTimeout = 10s; }));
    // Covers the defaults of both versions (1.1 keeps, 1.0 closes) and the header that reverses
    // each. "TE, Close" shows that the header is read as a list and without regard to case.
    const struct {
        std::string_view name;
        std::string request;
        bool kept;
    } cases[] = {
        {"HTTP/1.1", get("/hello"), true},
        {"HTTP/1.1, close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.1, a list", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n",
         false},
        {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0, keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"an error page", "GET /hello HTTP/3\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        client.send(c.request);
        const std::string reply = client.receive();
        EXPECT_NE(
            reply.find(c.kept ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"),
            std::string::npos)
            << reply;
        // A second request on the same connection proves that it really stays open and is not just
        // announced as kept.
        if (c.kept) {
            client.send(get("/hello"));
            EXPECT_EQ(bodyOf(client.receive()), "hello");
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

// RFC 9112 section 2.2: a client that ends each request with an extra CRLF
// has every request answered, not every second one refused.
TEST(HttpServer, AStrayLineBetweenKeptRequestsIsIgnored) {
    TestApplication application;
    Server server(application, 2, 0, tuned([](ServerSettings& s) { s.keepAliveTimeout = 10s; }));
    Client client(server.port());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The length covers only "hi", so the final CRLF stays unread and stands before the next
        // request. The second and third rounds therefore start with a stray line.
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n");
        const std::string reply = client.receive();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_EQ(bodyOf(reply), "hi");
    }
    // Here the stray line arrives in one write with the requests around it, after the CRLF left
    // over from the loop.
    client.send(get("/hello") + "\r\n" + get("/static.txt"));
    EXPECT_EQ(bodyOf(client.receive()), "hello");
    EXPECT_EQ(bodyOf(client.receive()), "static bytes");
}

TEST(HttpServer, KeptConnectionsCloseWhenIdle) {
    TestApplication application;
    // The timeout is short so the server's own close can be awaited; the client stays connected
    // and sends nothing more.
    Server server(application, 2, 0, tuned([](ServerSettings& s) { s.keepAliveTimeout = 300ms; }));
    Client client(server.port());
    client.send(get("/hello"));
    EXPECT_EQ(bodyOf(client.receive()), "hello");
    EXPECT_TRUE(client.closedByServer());
}

TEST(HttpServer, WithoutKeepAliveOneRequestPerConnection) {
    TestApplication application;
    Server server(application);
    Client client(server.port());
    // Both requests go out in one write, so the second may already have arrived when the server
    // decides to close.
    client.send(get("/hello") + get("/static.txt"));
    const std::string reply = client.receive();
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply), "hello");
    EXPECT_TRUE(client.closedByServer()); // the pipelined request is not answered
}

TEST(HttpServer, AClientThatNeverReadsDoesNotHoldAWorker) {
    TestApplication application;
    // With one worker, a reply that blocked it while being sent would stop the whole server. The
    // short send deadline lets the test see the connection dropped.
    Server server(application, 1, 0, tuned([](ServerSettings& s) { s.sendTimeout = 500ms; }));
    Client stuck(server.port());
    stuck.send(get("/big"));
    // The request is reported as completed although its client has read nothing: handling it does
    // not wait for the 64 MiB to be sent.
    ASSERT_TRUE(eventually([&] { return !server.completed().empty(); }));
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/hello"))), "hello");
    // After the send deadline the rest is dropped with the connection.
    ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 0; }));
    // Only what the socket buffers had taken is left to read, which is less than the full body.
    EXPECT_LT(stuck.receive().size(), TestApplication::kBigBody);
}

TEST(HttpServer, ConnectionsAboveTheLimitGet503AtOnce) {
    TestApplication application;
    Server server(application, 1, 0, tuned([](ServerSettings& s) { s.maxConnections = 2; }));
    const Client first(server.port());
    const Client second(server.port());
    const std::string refused = exchange(server.port(), get("/hello"));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    // Reported after the page went out: the client may see its end first.
    ASSERT_TRUE(eventually([&] { return !server.completed().empty(); }));
    EXPECT_TRUE(server.completed().at(0).queueOverflow);
}

// A refused client reads the whole 503 page and then the end of the
// connection, not a reset: its request is read and dropped. Refused
// connections do not count among the open ones.
TEST(HttpServer, EveryRefusedConnectionReadsThe503Page) {
    TestApplication application;
    Server server(application, 1, 0, tuned([](ServerSettings& s) { s.maxConnections = 1; }));
    const Client holder(server.port());
    // The holder must be counted first, or the first of the clients below could take the only
    // place and be served.
    ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 1; }));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Client refused(server.port());
        // The request arrives in full although nobody will answer it. Closing a TCP socket with
        // unread data makes the system send a reset, which can cost the client the page.
        refused.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(bodyOf(refused.receive()),
                  "<h1>503 Service Unavailable</h1><p>The Halvix request queue is full.</p>");
        EXPECT_TRUE(refused.closedByServer());
        // Still only the holder: a refused connection that was counted would use up the limit
        // itself.
        EXPECT_EQ(server.server().openConnections(), 1U);
    }
    ASSERT_TRUE(eventually([&] { return server.completed().size() == 20; }));
}

// Lowers the open-file limit for a test and puts it back.
class ScopedFileLimit {
public:
    // Only the soft limit is changed. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges.
    explicit ScopedFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would put the limit back a second time, possibly while the other object still needs
    // it lowered.
    ScopedFileLimit(const ScopedFileLimit&) = delete;
    ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(HttpServer, RunningOutOfDescriptorsIsSurvived) {
    TestApplication application;
    // Warnings arrive on a server thread while the test polls the list.
    std::mutex mutex;
    std::vector<std::string> warnings;
    // Built directly and not through the Server helper, because onWarning has to be set before the
    // thread starts the server.
    HttpServer server(application, 0, {}, 1, 0, test::loopbackSettings());
    server.onWarning([&](const std::string& warning) {
        const std::lock_guard lock(mutex);
        warnings.push_back(warning);
    });
    test::ServerThread thread(server);
    // Served once, so every thread has started: a sanitizer checks a new
    // thread with a pipe, which needs descriptors.
    ASSERT_EQ(bodyOf(exchange(server.listeningPort(), get("/hello"))), "hello");

    // Every descriptor taken, but for the client's own socket: the server
    // cannot accept it.
    platform::Socket client = platform::createTcpSocket();
    ASSERT_TRUE(client.valid());
    // The limit is one above the highest descriptor number allowed. With the client at n, the
    // numbers up to n + 63 can still be opened, besides any free ones below, so the loop soon uses
    // them all up.
    auto limit = std::make_unique<ScopedFileLimit>(static_cast<rlim_t>(client.fd()) + 64);
    std::vector<int> fillers;
    // Each dup takes the lowest free number, so gaps are filled too. The loop ends when dup fails;
    // the cap of 100 only bounds it.
    for (int fd; fillers.size() < 100 && (fd = ::dup(client.fd())) >= 0;) fillers.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.listeningPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This succeeds without the server's help: the system completes the connection and keeps it
    // waiting until it is accepted.
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    const bool warned = eventually([&] {
        const std::lock_guard lock(mutex);
        return !warnings.empty();
    });
    // The descriptors and the limit are given back before the result is checked, because a failed
    // ASSERT leaves the test at once.
    for (const int fd : fillers) ::close(fd);
    limit.reset();
    ASSERT_TRUE(warned);
    // 24 is EMFILE on Linux, the error for a process that has reached its own limit. The system's
    // text after the parenthesis is not compared.
    EXPECT_TRUE(warnings[0].starts_with("Unable to accept client connection: WSA error 24 ("))
        << warnings[0];

    // Once descriptors are free again, the waiting client is served.
    EXPECT_EQ(bodyOf(test::exchange(client, get("/hello"))), "hello");
    EXPECT_EQ(bodyOf(exchange(server.listeningPort(), get("/hello"))), "hello");
}

// A held request keeps its connection, not a worker: with one worker, other
// requests are answered meanwhile; a release answers it; past the limit a
// request is answered at once; stopping closes the held connections.
TEST(HttpServer, HeldRequestsWaitWithoutAWorker) {
    TestApplication application;
    Server server(application, 1);
    Client held(server.port());
    // The path is /wait, which the application holds. The query marks this one request so that the
    // release below can pick it by its target.
    held.send(get("/wait?first"));
    ASSERT_TRUE(eventually([&] { return server.server().heldRequests() == 1; }));
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/hello"))), "hello");

    // Builds a callback for releaseHeld: returning a response answers the held request, returning
    // nothing leaves it waiting. The captured view stays valid because it is given a string
    // literal.
    const auto answer = [](std::string_view body) {
        return [body](const HttpRequest& request, Clock::duration) -> std::optional<HttpResponse> {
            if (request.target != "/wait?first") return std::nullopt;
            HttpResponse response;
            response.body = body;
            return response;
        };
    };
    // A callback that declines each request releases none, and the count returned is 0. The
    // request must still be there for the next call.
    EXPECT_EQ(server.server().releaseHeld([](const HttpRequest&, Clock::duration) {
        return std::optional<HttpResponse>();
    }),
              0U);
    EXPECT_EQ(server.server().releaseHeld(answer("released")), 1U);
    EXPECT_EQ(bodyOf(held.receive()), "released");
    EXPECT_EQ(server.server().heldRequests(), 0U);

    std::vector<std::unique_ptr<Client>> waiting;
    for (std::size_t i = 0; i < HttpServer::kMaxHeld; ++i) {
        waiting.push_back(std::make_unique<Client>(server.port()));
        waiting.back()->send(get("/wait"));
    }
    ASSERT_TRUE(eventually([&] { return server.server().heldRequests() == HttpServer::kMaxHeld; }));
    // One more than may be held, so the server passes it to handleRequest, which answers with the
    // path: "wait".
    EXPECT_EQ(bodyOf(exchange(server.port(), get("/wait"))), "wait");
    server.stop();
    for (const auto& client : waiting) EXPECT_TRUE(client->closedByServer());
}

TEST(HttpServer, BindFailureNamesThePort) {
    TestApplication application;
    Server first(application);
    // Constructing it on the occupied port is fine; only listen() tries to bind, and that is where
    // the error comes from.
    HttpServer second(application, first.port(), {}, 1, 1, test::loopbackSettings());
    const std::string error = test::errorOf([&] { second.listen(); });
    // Only the start is compared, because the number and the text behind it come from the system.
    EXPECT_TRUE(error.starts_with("Unable to bind socket on port " + std::to_string(first.port()) +
                                  ": WSA error "))
        << error;
}

} // namespace
} // namespace halvix::server
