// Three `halvix serve` instances of one project behind nginx, with sessions
// in Redis and data in PostgreSQL, as docs/deploy.md sets them up; every
// server is a child process of the test on loopback ports.
#include "platform/socket.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::writeFile;

constexpr int kInstances = 3;
constexpr int kClients = 3;
constexpr int kStopClients = 16;
// Every instance signs CSRF cookies with it, so a token one gave another
// accepts.
constexpr std::string_view kSecretKey = "cluster test secret of 32 bytes+";

constexpr std::string_view kApplication = R"(const db = postgres.open(config.database.url)

route "/health" { return "ok" }
route "/token" { return request.csrf() }
route "/login" method POST {
  session.regenerate()
  session.set("user", request.form("name"))
  return "welcome"
}
route "/me" { return session.get("user") }
route "/items" method POST {
  let row = [request.form("client"), int(request.form("n"))]
  return db.scalar("INSERT INTO items (client, n) VALUES (?, ?) RETURNING id", row)
}
route "/items/count" { return db.scalar("SELECT count(*) FROM items") }
)";

constexpr std::string_view kMigration =
    "CREATE TABLE items (id SERIAL PRIMARY KEY, client TEXT NOT NULL, n INTEGER NOT NULL);\n";

struct Reply {
    int status = 0;
    std::string upstream; // the instance nginx chose, from X-Upstream
    std::string cookie;
    std::string body;
};

std::string headerValue(const std::string& reply, std::string_view name) {
    const std::size_t at = reply.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 4 + name.size();
    return reply.substr(start, reply.find("\r\n", start) - start);
}

Reply parse(const std::string& text) {
    Reply reply;
    if (text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(text.substr(9, 3));
    reply.upstream = headerValue(text, "X-Upstream");
    const std::string cookie = headerValue(text, "Set-Cookie");
    reply.cookie = cookie.substr(0, cookie.find(';'));
    reply.body = test::bodyOf(text);
    return reply;
}

// A visitor of the balancer: one session, its cookie and CSRF token.
class Visitor {
public:
    explicit Visitor(std::uint16_t port) : port_(port) {}

    Reply get(std::string_view path) const { return send("GET", path, ""); }
    Reply post(std::string_view path, const std::string& form) const {
        return send("POST", path, form);
    }
    void remember(const Reply& reply) {
        if (!reply.cookie.empty()) cookie_ = reply.cookie;
    }
    void setToken(std::string token) { token_ = std::move(token); }

private:
    Reply send(std::string_view method, std::string_view path, const std::string& form) const {
        std::string request =
            std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: cluster.test\r\n";
        if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
        if (method == "POST") {
            request += "X-CSRF-Token: " + token_ +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(form.size()) + "\r\n";
        }
        // nginx drops a request whose client half-closes, so the
        // connection stays open until the reply has come.
        test::Client client(port_);
        client.send(request + "\r\n" + form);
        return parse(client.receive());
    }

    std::uint16_t port_;
    std::string cookie_;
    std::string token_;
};

bool accepts(std::uint16_t port) { return platform::connectToLoopback(port).valid(); }

// nginx as docs/deploy.md configures it (passive health checks, retries to
// the next instance), in the test's folder, reporting which instance
// answered each request.
std::unique_ptr<test::ServiceProcess> startNginx(const fs::path& folder, std::uint16_t port,
                                                 const std::vector<std::uint16_t>& instances) {
    std::string upstream;
    for (const std::uint16_t instance : instances) {
        upstream +=
            "    server 127.0.0.1:" + std::to_string(instance) + " max_fails=1 fail_timeout=5s;\n";
    }
    const fs::path config = folder / "nginx.conf";
    writeFile(config, "daemon off;\nworker_processes 1;\npid " + (folder / "nginx.pid").string() +
                          ";\nerror_log " + (folder / "error.log").string() +
                          " warn;\nevents { worker_connections 1024; }\nhttp {\n"
                          "  access_log off;\n"
                          "  client_body_temp_path " +
                          (folder / "body").string() +
                          ";\n"
                          "  proxy_temp_path " +
                          (folder / "proxy").string() +
                          ";\n"
                          "  upstream halvix {\n" +
                          upstream +
                          "  }\n"
                          "  server {\n    listen 127.0.0.1:" +
                          std::to_string(port) +
                          ";\n"
                          "    location / {\n"
                          "      proxy_pass http://halvix;\n"
                          "      proxy_set_header Host $host;\n"
                          "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                          "      proxy_next_upstream error timeout http_502 http_503;\n"
                          "      proxy_connect_timeout 2s;\n"
                          "      add_header X-Upstream $upstream_addr always;\n"
                          "    }\n  }\n}\n");
    return std::make_unique<test::ServiceProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", folder.string(), "-c", config.string(),
                                 "-e", (folder / "error.log").string()},
        folder / "nginx.out", false, SIGQUIT); // SIGQUIT: nginx's graceful stop
}

// Inserts `count` rows as each of `clients` clients at once; the status of
// every request, counted as they come back.
struct Load {
    std::atomic<int> done{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> clients;

    Load(const Visitor& visitor, int clientCount, int count, int round) {
        for (int client = 0; client < clientCount; ++client) {
            clients.emplace_back([this, &visitor, count, round, client] {
                for (int n = 0; n < count; ++n) {
                    const Reply reply = visitor.post("/items", "client=r" + std::to_string(round) +
                                                                   "c" + std::to_string(client) +
                                                                   "&n=" + std::to_string(n));
                    if (reply.status == 200) ++succeeded;
                    ++done;
                }
            });
        }
    }
    void finish() {
        for (std::thread& client : clients) client.join();
    }
};

TEST(Cluster, ThreeInstancesBehindNginxShareSessionsAndData) {
    test::TempDir dir;
    test::RedisServer redis(dir.path());
    const test::PostgresServer postgres(dir.path());
    const fs::path root = dir.path() / "project";
    writeFile(root / "app/main.hvx", kApplication);
    writeFile(root / "migrations/001_items.sql", kMigration);
    fs::create_directories(root / "views");
    writeFile(root / "halvix.config.json",
              "{\"database\": {\"url\": \"" + postgres.url() +
                  "\"}, \"sessions\": {\"driver\": \"redis\", \"url\": \"" + redis.url() +
                  "\"}, \"secret_key\": \"" + std::string(kSecretKey) +
                  "\", \"worker_threads\": 4}");
    for (const std::string command : {"migrate", "build"}) {
        const test::ProcessResult result = test::runHalvix({command}, root);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }

    std::vector<std::uint16_t> ports;
    std::vector<std::unique_ptr<test::RunningProcess>> instances;
    for (int i = 0; i < kInstances; ++i) {
        test::ServingHalvix serving = test::serveHalvix({"serve"}, root);
        ASSERT_NE(serving.port, 0) << serving.process->output();
        ports.push_back(serving.port);
        instances.push_back(std::move(serving.process));
    }
    const fs::path nginxFolder = dir.path() / "nginx";
    fs::create_directories(nginxFolder);
    // A port another test takes between choosing and binding is retried.
    std::uint16_t balancer = 0;
    std::unique_ptr<test::ServiceProcess> nginx;
    for (int attempt = 0; attempt < 3 && balancer == 0; ++attempt) {
        const std::uint16_t port = test::freePort();
        nginx = startNginx(nginxFolder, port, ports);
        if (test::eventually([&] { return !nginx->running() || accepts(port); }) &&
            nginx->running()) {
            balancer = port;
        }
    }
    ASSERT_NE(balancer, 0) << test::fileText(nginxFolder / "error.log");

    // Logged in through one instance, known to all, in turn: no stickiness.
    Visitor visitor(balancer);
    const Reply token = visitor.get("/token");
    ASSERT_EQ(token.status, 200) << test::fileText(nginxFolder / "error.log");
    visitor.remember(token);
    visitor.setToken(token.body);
    const Reply login = visitor.post("/login", "name=ada");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.upstream, token.upstream);
    visitor.remember(login);
    // The log-in replaced the token; the new one is the session's.
    const Reply renewed = visitor.get("/token");
    ASSERT_EQ(renewed.status, 200);
    visitor.setToken(renewed.body);
    std::set<std::string> answeredBy;
    for (int i = 0; i < 2 * kInstances; ++i) {
        const Reply me = visitor.get("/me");
        EXPECT_EQ(me.body, "ada");
        answeredBy.insert(me.upstream);
    }
    EXPECT_EQ(answeredBy.size(), static_cast<std::size_t>(kInstances));

    // 3 x 200 inserts at once: every one lands exactly once.
    Load first(visitor, kClients, 200, 1);
    first.finish();
    EXPECT_EQ(first.succeeded, kClients * 200);
    EXPECT_EQ(visitor.get("/items/count").body, std::to_string(kClients * 200));

    // One instance stops mid-load: nginx sends what it refuses to the others,
    // the requests it had are answered, and the visitor stays logged in.
    // More clients at once, so that the stop finds requests at every stage.
    Load second(visitor, kStopClients, 30, 2);
    ASSERT_TRUE(test::eventually([&] { return second.done >= 60; }, 60s));
    instances[1]->signal(SIGTERM);
    EXPECT_EQ(instances[1]->waitForExit(30s), 0) << instances[1]->output();
    second.finish();
    EXPECT_EQ(second.succeeded, kStopClients * 30) << test::fileText(nginxFolder / "error.log");
    EXPECT_EQ(visitor.get("/items/count").body, std::to_string(kClients * 200 + kStopClients * 30));
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(visitor.get("/me").body, "ada");

    EXPECT_EQ(nginx->stop(), 0);
    for (const int i : {0, 2}) {
        instances[i]->signal(SIGTERM);
        EXPECT_EQ(instances[i]->waitForExit(30s), 0) << instances[i]->output();
    }
}

} // namespace
} // namespace halvix
