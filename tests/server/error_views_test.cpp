// The application's own error answers through the real program, served in
// production: error views under the layout, a view that fails, 405 with
// Allow, JSON for clients that ask, and abort() from routes, through
// try/finally and a transaction.
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include "runtime/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

constexpr std::string_view kRoutes = R"hvx(
const db = sqlite.open("storage/app.sqlite")
db.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)")
route "/items" { return "items" }
route "/products/:id" {
  if (params.id != "1") { abort(404) }
  return "product 1"
}
route "/invalid" { abort(422, "Name is required.") }
route "/guarded" {
  try {
    try { abort(409, "Taken.") } catch (e) { return "caught" }
  } finally {
    print("finally ran")
  }
}
func add_and_abort() {
  db.exec("INSERT INTO t (v) VALUES ('x')")
  abort(409)
}
route "/tx" { return db.transaction(add_and_abort) }
route "/rows" { return "rows=" + db.scalar("SELECT count(*) FROM t") }
route "/fails" {
  let zero = 0
  return 1 / zero
}
route "/end" { return "end" }
)hvx";

class ServedErrors : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        writeFile(root_ / "app/main.hvx", kRoutes);
        writeFile(root_ / "views/layout.hvx", "<main>{{ content }}</main>\n");
        writeFile(
            root_ / "views/errors/404.hvx",
            "extend \"../layout.hvx\"\n\nsection content {\n"
            "<p>{{ status }} {{ message }}: {{ request.method }} {{ request.path }}</p>\n}\n");
        writeFile(root_ / "views/errors/500.hvx", "extend \"../layout.hvx\"\n\nsection content {\n"
                                                  "<p>Sorry. Reference {{ reference }}</p>\n}\n");
        // Fails as it renders: the built-in page goes out instead.
        writeFile(root_ / "views/errors/422.hvx", "<p>{{ status / 0 }}</p>\n");
        writeFile(root_ / "halvix.config.json",
                  R"({"open_browser": false, "worker_threads": 1, "autoescape": true})");
        const test::ProcessResult built = test::runHalvix({"build"}, root_);
        ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
        serving_ = test::serveHalvix({"serve"}, root_);
        ASSERT_NE(serving_.port, 0) << serving_.process->output();
    }

    std::string request(std::string_view method, std::string_view path,
                        std::string_view headers = "") {
        return test::exchange(serving_.port, std::string(method) + " " + std::string(path) +
                                                 " HTTP/1.0\r\n" + std::string(headers) + "\r\n");
    }

    // The server's log up to the line of the last request, /end.
    const std::string& logThroughEnd() {
        EXPECT_EQ(test::getBody(serving_.port, "/end"), "end");
        EXPECT_TRUE(serving_.process->waitForOutput("[ROUTE] GET /end -> 200\n"))
            << serving_.process->output();
        return serving_.process->output();
    }

    test::TempDir dir_;
    fs::path root_;
    test::ServingHalvix serving_;
};

std::string headerOf(const std::string& reply, std::string_view name) {
    const std::size_t at = reply.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "<none>";
    const std::size_t start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

TEST_F(ServedErrors, AnswerInTheProjectsViewsOrTheBuiltInPages) {
    const struct {
        std::string_view method, path, status, body;
    } cases[] = {
        {"GET", "/nowhere", "HTTP/1.1 404 Not Found",
         "<main><p>404 No Halvix route matched GET /nowhere.: GET /nowhere</p>\n</main>\n"},
        {"GET", "/products/2", "HTTP/1.1 404 Not Found",
         "<main><p>404 Not Found: GET /products/2</p>\n</main>\n"},
        {"GET", "/products/1", "HTTP/1.1 200 OK", "product 1"},
        {"GET", "/invalid", "HTTP/1.1 422 Unprocessable Content",
         "<h1>422 Unprocessable Content</h1><p>Name is required.</p>"},
        {"GET", "/guarded", "HTTP/1.1 409 Conflict", "<h1>409 Conflict</h1><p>Taken.</p>"},
        {"DELETE", "/items", "HTTP/1.1 405 Method Not Allowed",
         "<h1>405 Method Not Allowed</h1><p>Method DELETE is not allowed for /items; allowed: "
         "GET, HEAD.</p>"},
        {"OPTIONS", "/items", "HTTP/1.1 405 Method Not Allowed",
         "<h1>405 Method Not Allowed</h1><p>Supported methods: GET, HEAD, POST, PUT, PATCH, "
         "DELETE.</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        const std::string reply = request(c.method, c.path);
        EXPECT_EQ(test::statusOf(reply), c.status) << reply;
        EXPECT_EQ(test::bodyOf(reply), c.body);
    }
    // What the request sends reaches the view escaped, and the JSON quoted.
    const struct {
        std::string_view target, body, json;
    } hostile[] = {
        {"/<i>\"x'",
         "<main><p>404 No Halvix route matched GET /&lt;i&gt;&quot;x&#39;.: GET "
         "/&lt;i&gt;&quot;x&#39;</p>\n</main>\n",
         "No Halvix route matched GET /<i>\"x'."},
        {"/%0d%0aSet-Cookie:%20a=b",
         "<main><p>404 No Halvix route matched GET "
         "/%0d%0aSet-Cookie:%20a=b.: GET /%0d%0aSet-Cookie:%20a=b</p>\n</main>\n",
         "No Halvix route matched GET /%0d%0aSet-Cookie:%20a=b."},
        {"/items/../items?<x>",
         "<main><p>404 No Halvix route matched GET /items/../items.: GET "
         "/items/../items</p>\n</main>\n",
         "No Halvix route matched GET /items/../items."},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(test::bodyOf(request("GET", c.target)), c.body);
        const Value json =
            parseJson(test::bodyOf(request("GET", c.target, "Accept: application/json\r\n")));
        EXPECT_EQ(json.asObject()->at("error").asObject()->at("message").asString(), c.json);
    }
    EXPECT_EQ(headerOf(request("DELETE", "/items"), "Allow"), "GET, HEAD");
    EXPECT_EQ(headerOf(request("POST", "/products/1"), "Allow"), "GET, HEAD");
    EXPECT_EQ(headerOf(request("OPTIONS", "/items"), "Allow"),
              "GET, HEAD, POST, PUT, PATCH, DELETE");

    const std::string& log = logThroughEnd();
    EXPECT_NE(log.find("finally ran\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ROUTE] GET /invalid -> 422\n[WARN] Error view errors/422.hvx failed, "
                       "the built-in page was sent: "),
              std::string::npos)
        << log;
}

TEST_F(ServedErrors, TheProductionFailureViewCarriesTheLoggedReference) {
    const std::string reply = request("GET", "/fails");
    EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 500 Internal Server Error") << reply;
    const std::string body = test::bodyOf(reply);
    ASSERT_TRUE(body.starts_with("<main><p>Sorry. Reference ")) << body;
    const std::string reference = body.substr(26, 8);
    EXPECT_EQ(body, "<main><p>Sorry. Reference " + reference + "</p>\n</main>\n");
    EXPECT_NE(logThroughEnd().find("Reference: " + reference + "\n"), std::string::npos);
}

TEST_F(ServedErrors, AbortRollsBackTheTransactionItEnds) {
    EXPECT_EQ(test::statusOf(request("GET", "/tx")), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(test::getBody(serving_.port, "/rows"), "rows=0");
    EXPECT_EQ(logThroughEnd().find("left a transaction open"), std::string::npos);
}

TEST_F(ServedErrors, JsonClientsGetTheErrorAsJson) {
    const struct {
        std::string_view method, path, headers, body;
    } cases[] = {
        {"GET", "/nowhere", "Accept: application/json\r\n",
         R"({"error": {"status": 404, "message": "No Halvix route matched GET /nowhere."}})"},
        {"GET", "/products/2", "Accept: application/json;q=0.9\r\n",
         R"({"error": {"status": 404, "message": "Not Found"}})"},
        {"GET", "/invalid", "Accept: application/json, text/html\r\n",
         R"({"error": {"status": 422, "message": "Name is required."}})"},
        {"DELETE", "/items", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         R"({"error": {"status": 405, "message": )"
         R"("Method DELETE is not allowed for /items; allowed: GET, HEAD."}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string reply = request(c.method, c.path, c.headers);
        EXPECT_EQ(headerOf(reply, "Content-Type"), "application/json; charset=utf-8") << reply;
        EXPECT_EQ(test::bodyOf(reply), toJson(parseJson(c.body)));
    }
    // Browsers, which name HTML first, and curl's */* get the pages.
    for (const std::string_view accept : {"text/html, application/json", "*/*"}) {
        const std::string reply =
            request("GET", "/nowhere", "Accept: " + std::string(accept) + "\r\n");
        EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8") << reply;
    }
    // Pages made while reading: JSON once the head is read, HTML before.
    const struct {
        std::string_view request, status, contentType;
    } read[] = {
        {"POST /items HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n"
         "Content-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large", "application/json; charset=utf-8"},
        {"GET /items HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\nNo colon\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "text/html; charset=utf-8"},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.status);
        const std::string reply = test::exchange(serving_.port, c.request);
        EXPECT_EQ(test::statusOf(reply), c.status) << reply;
        EXPECT_EQ(headerOf(reply, "Content-Type"), c.contentType) << reply;
    }
    // A 500 in production keeps its reference in the JSON.
    const Value failed =
        parseJson(test::bodyOf(request("GET", "/fails", "Accept: application/json\r\n")));
    const Object& error = *failed.asObject()->at("error").asObject();
    EXPECT_EQ(error.at("status").asInteger(), 500);
    EXPECT_EQ(error.at("message").asString(), "The request could not be completed.");
    EXPECT_EQ(error.at("reference").asString().size(), 8U);
}

} // namespace
} // namespace halvix
