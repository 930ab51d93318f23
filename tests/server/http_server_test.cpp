#include "server/http_server.hpp"

#include "lang/errors.hpp"
#include "platform/socket.hpp"
#include "support/http_client.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvix::server {
namespace {

using namespace std::chrono_literals;
using test::exchange;

// Answers a handful of paths; /slow waits until released.
class TestApplication final : public Application {
public:
    std::optional<StaticFile> findStaticFile(const std::string& path) const override {
        if (path != "/static.txt") return std::nullopt;
        return StaticFile{"text/plain; charset=utf-8", "static bytes"};
    }

    bool hasRoute(const std::string& path, const HttpRequest& request) const override {
        if (path == "/post-only") return request.method == "POST";
        return path == "/hello" || path == "/slow" || path == "/boom" || path == "/upload" ||
               path == "/echo";
    }

    HttpResponse handleRequest(const HttpRequest& request) override {
        HttpResponse response;
        if (request.path == "/boom") throw std::runtime_error("kaboom");
        if (request.path == "/slow") {
            std::unique_lock lock(mutex_);
            ++slowStarted_;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return released_; });
        }
        if (request.path == "/upload") {
            response.body = std::to_string(request.files.empty() ? 0 : request.files[0].size);
        } else if (request.path == "/echo") {
            response.body = request.body;
        } else {
            response.body = request.path.substr(1);
        }
        return response;
    }

    void waitForSlowRequests(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return slowStarted_ >= count; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int slowStarted_ = 0;
    bool released_ = false;
};

struct Completed {
    std::string method, path, error;
    int status = 0;
};

// A server on an ephemeral port, run on its own thread; the callback's
// calls are recorded.
class Server {
public:
    explicit Server(TestApplication& application, std::size_t workers = 2, std::size_t queue = 0,
                    std::size_t maxBody = kDefaultMaxBodySize)
        : server_(
              application, 0,
              [this](const HttpRequest& request, const HttpResponse& response) {
                  const std::lock_guard lock(mutex_);
                  completed_.push_back(
                      {request.method, request.path, response.error, response.status_code});
              },
              workers, queue, maxBody),
          thread_([this] { runServer(); }) {
        for (int i = 0; i < 500 && server_.listeningPort() == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return server_.listeningPort(); }
    std::vector<Completed> completed() {
        const std::lock_guard lock(mutex_);
        return completed_;
    }
    HttpServer& server() { return server_; }

private:
    void runServer() {
        try {
            server_.run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }

    std::mutex mutex_;
    std::vector<Completed> completed_;
    HttpServer server_;
    std::thread thread_;
};

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(HttpServer, ConstructorDefaults) {
    TestApplication application;
    const HttpServer server(application, 0, {}, 0, 0);
    EXPECT_EQ(server.workerCount(), 4U);
    EXPECT_EQ(server.queueLimit(), 64U);
}

TEST(HttpServer, RoutesRequests) {
    TestApplication application;
    Server server(application);
    ASSERT_NE(server.port(), 0);
    const std::string hello = exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(hello, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    const std::string file = exchange(server.port(), "GET /static.txt HTTP/1.1\r\n\r\n");
    EXPECT_NE(file.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(file), "static bytes");

    const std::string missing = exchange(server.port(), "GET /post-only HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(bodyOf(missing),
              "<h1>404 Not Found</h1><p>No Halvix route matched GET /post-only.</p>");
    EXPECT_EQ(bodyOf(exchange(server.port(), "post /post-only HTTP/1.1\r\n\r\n")), "post-only");

    const std::string options = exchange(server.port(), "OPTIONS /hello HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(options.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_NE(options.find("\r\nAllow: GET, POST, PUT, PATCH, DELETE\r\n"), std::string::npos);

    const std::string malformed = exchange(server.port(), "GET /\r\n\r\n");
    EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(bodyOf(malformed), "<h1>400 Bad Request</h1><p>Malformed HTTP request line.</p>");
    EXPECT_EQ(bodyOf(exchange(server.port(), "GET /hello HTTP/1.1\r\nHost")),
              "<h1>400 Bad Request</h1><p>Malformed HTTP request.</p>");

    const std::string boom = exchange(server.port(), "GET /boom HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(boom.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(bodyOf(boom), "<h1>500 Internal Server Error</h1><p>kaboom</p>");

    // A client that connects and leaves without a word gets nothing.
    platform::connectToLoopback(server.port()).close();

    const std::vector<Completed> completed = server.completed();
    ASSERT_EQ(completed.size(), 6U); // the two 400 pages are not reported
    EXPECT_EQ(completed.back().status, 500);
    EXPECT_EQ(completed.back().error, "kaboom");
}

TEST(HttpServer, OverflowGets503AndStopDrainsTheQueue) {
    TestApplication application;
    auto server = std::make_unique<Server>(application, 1, 1);
    const std::uint16_t port = server->port();
    std::string first, second;
    std::thread busy([&] { first = exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
    application.waitForSlowRequests(1);
    // Connected in this order, so accepted in this order: the second waits
    // in the queue, the third finds it full.
    const platform::Socket waiting = platform::connectToLoopback(port);
    std::thread queued([&] { second = exchange(waiting, "GET /hello HTTP/1.1\r\n\r\n"); });
    const std::string third = exchange(port, "GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(third.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << third;
    EXPECT_EQ(bodyOf(third),
              "<h1>503 Service Unavailable</h1><p>The Halvix request queue is full.</p>");

    // Stopping now still answers the queued connection.
    std::thread stopper([&] { server.reset(); });
    std::this_thread::sleep_for(100ms); // usually stopping before the release
    application.release();
    stopper.join();
    busy.join();
    queued.join();
    EXPECT_EQ(bodyOf(first), "slow");
    EXPECT_EQ(bodyOf(second), "hello");
}

TEST(HttpServer, OverflowIsReportedAsQueue) {
    TestApplication application;
    Server server(application, 1, 1);
    std::thread busy([&] { (void)exchange(server.port(), "GET /slow HTTP/1.1\r\n\r\n"); });
    application.waitForSlowRequests(1);
    const platform::Socket waiting = platform::connectToLoopback(server.port());
    std::thread queued([&] { (void)exchange(waiting, "GET /hello HTTP/1.1\r\n\r\n"); });
    (void)exchange(server.port(), "GET /hello HTTP/1.1\r\n\r\n");
    const std::vector<Completed> completed = server.completed();
    ASSERT_FALSE(completed.empty());
    EXPECT_EQ(completed[0].method, "QUEUE");
    EXPECT_EQ(completed[0].path, "<overflow>");
    EXPECT_EQ(completed[0].status, 503);
    EXPECT_EQ(completed[0].error, "[WARN] queue overflow");
    application.release();
    busy.join();
    queued.join();
}

TEST(HttpServer, BodiesArriveWholeOrNotAtAll) {
    TestApplication application;
    Server server(application, 2, 0, 2 * 1024 * 1024);

    const std::string file(1024 * 1024, 'z');
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + file +
        "\r\n--B--\r\n";
    const test::TempDir dir;
    const test::ScopedWorkingDirectory cwd(dir.path());
    const std::string upload = exchange(
        server.port(), "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(bodyOf(upload), std::to_string(file.size()));

    const std::string tooLarge =
        exchange(server.port(),
                 "POST /echo HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + std::string(4096, 'x'));
    EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << tooLarge;
    EXPECT_EQ(bodyOf(tooLarge), "<h1>413 Payload Too Large</h1><p>Request body of 3000000 bytes is "
                                "larger than the limit of 2097152 bytes.</p>");

    // A body that ends before its Content-Length is refused, not parsed.
    const platform::Socket client = platform::connectToLoopback(server.port());
    const std::string partial = "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b";
    ASSERT_EQ(platform::sendSome(client, partial.data(), partial.size()),
              static_cast<ssize_t>(partial.size()));
    ::shutdown(client.fd(), SHUT_WR);
    platform::setReceiveTimeout(client, 10000);
    std::string reply;
    char buffer[1024];
    for (ssize_t n; (n = platform::receiveSome(client, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_EQ(bodyOf(reply),
              "<h1>400 Bad Request</h1><p>The request body ended before its Content-Length.</p>");
}

TEST(HttpServer, AnswersExpectContinue) {
    TestApplication application;
    Server server(application);
    const platform::Socket client = platform::connectToLoopback(server.port());
    platform::setReceiveTimeout(client, 10000);
    const std::string head =
        "POST /echo HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n";
    ASSERT_GT(platform::sendSome(client, head.data(), head.size()), 0);
    char buffer[1024];
    const ssize_t interim = platform::receiveSome(client, buffer, sizeof buffer);
    ASSERT_GT(interim, 0);
    EXPECT_EQ(std::string(buffer, interim), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(platform::sendSome(client, "hello", 5), 5);
    std::string reply;
    for (ssize_t n; (n = platform::receiveSome(client, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    EXPECT_EQ(bodyOf(reply), "hello");

    // With the body in the same packet there is no interim response.
    const std::string together =
        exchange(server.port(),
                 "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(together.starts_with("HTTP/1.1 200 OK\r\n")) << together;
}

TEST(HttpServer, BindFailureNamesThePort) {
    TestApplication application;
    Server first(application);
    HttpServer second(application, first.port(), {}, 1, 1);
    const std::string error = test::errorOf([&] { second.run(); });
    EXPECT_TRUE(error.starts_with("Unable to bind socket on port " + std::to_string(first.port()) +
                                  ": WSA error "))
        << error;
}

} // namespace
} // namespace halvix::server
