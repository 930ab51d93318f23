// Headers and cookies a route sets, through the real binary: the exact
// lines on the wire, the server's own cookies after the route's, and
// hand-made cookies that would split a header refused.
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

const char* kRoutes = R"(
route "/two" { return set_cookie(set_cookie("two", "a", "1"), "b", "x%3By", {max_age: 60, expires: 1700000000}) }
route "/gone" { return delete_cookie("bye", "cart", {path: "/shop"}) }
route "/login" {
  session.set("user", 7)
  return header(set_cookie(view("page.hvx"), "theme", "dark", {same_site: "Strict"}), "Cache-Control", "no-store")
}
route "/again" { return header(header("x", "X-Mode", "a"), "x-mode", "b") }
route "/made" { return json({id: 7}, 201) }
route "/own" { return set_cookie("x", "HALVIX_CSRF", "mine") }
route "/hand" { return {__halvix_response: true, body: "hand", cookies: [request.query("c")]} }
route "/not-array" { return {__halvix_response: true, cookies: "a=1"} }
)";

// The head's lines after the status line, without those that change with
// each request (Date, X-Request-Id, Server-Timing) and with the session
// cookie's value left out.
std::vector<std::string> stableHeadLines(const std::string& reply) {
    std::istringstream head(reply.substr(0, reply.find("\r\n\r\n")));
    std::vector<std::string> lines;
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("Date: ") || line.starts_with("X-Request-Id: ") ||
            line.starts_with("Server-Timing: ")) {
            continue;
        }
        if (line.starts_with("Set-Cookie: HALVIX_SESSION=")) {
            line = "Set-Cookie: HALVIX_SESSION=...; " + line.substr(line.find("Path="));
        }
        lines.push_back(line);
    }
    return lines;
}

class ResponseCookies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const fs::path root = dir_->path();
        writeFile(root / "app/main.hvx", kRoutes);
        writeFile(root / "views/page.hvx", "<p>in</p>");
        writeFile(root / "halvix.config.json",
                  R"({"open_browser": false, "secure_cookies": true})");
        serving_ = new test::ServingHalvix(test::serveHalvix({"start"}, root));
    }
    static void TearDownTestSuite() {
        delete serving_;
        delete dir_;
    }

    static std::string get(const std::string& target) {
        return test::exchange(serving_->port,
                              "GET " + target +
                                  " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    }

    static test::TempDir* dir_;
    static test::ServingHalvix* serving_;
};

test::TempDir* ResponseCookies::dir_ = nullptr;
test::ServingHalvix* ResponseCookies::serving_ = nullptr;

TEST_F(ResponseCookies, RoutesSetHeadersAndCookiesLineByLine) {
    ASSERT_NE(serving_->port, 0) << serving_->process->output();
    const std::string html = "Content-Type: text/html; charset=utf-8";
    const struct Case {
        std::string target;
        std::string status;
        std::vector<std::string> lines;
    } cases[] = {
        {"/two",
         "HTTP/1.1 200 OK",
         {html, "Content-Length: 3", "Connection: close", "X-Content-Type-Options: nosniff",
          "Set-Cookie: a=1; Path=/; HttpOnly; SameSite=Lax; Secure",
          "Set-Cookie: b=x%3By; Path=/; Max-Age=60; Expires=Tue, 14 Nov 2023 22:13:20 GMT; "
          "HttpOnly; SameSite=Lax; Secure"}},
        {"/gone",
         "HTTP/1.1 200 OK",
         {html, "Content-Length: 3", "Connection: close", "X-Content-Type-Options: nosniff",
          "Set-Cookie: cart=; Path=/shop; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
          "HttpOnly; SameSite=Lax; Secure"}},
        // The route's headers and cookies, then the server's session cookie.
        {"/login",
         "HTTP/1.1 200 OK",
         {html, "Content-Length: 9", "Connection: close", "X-Content-Type-Options: nosniff",
          "Cache-Control: no-store",
          "Set-Cookie: theme=dark; Path=/; HttpOnly; SameSite=Strict; Secure",
          "Set-Cookie: HALVIX_SESSION=...; Path=/; HttpOnly; SameSite=Lax; Secure"}},
        {"/again",
         "HTTP/1.1 200 OK",
         {html, "Content-Length: 1", "Connection: close", "X-Content-Type-Options: nosniff",
          "x-mode: b"}},
        {"/made",
         "HTTP/1.1 201 Created",
         {"Content-Type: application/json; charset=utf-8", "Content-Length: 14",
          "Connection: close", "X-Content-Type-Options: nosniff"}},
        {"/hand?c=a%3D1%3B%20Path%3D%2F",
         "HTTP/1.1 200 OK",
         {html, "Content-Length: 4", "Connection: close", "X-Content-Type-Options: nosniff",
          "Set-Cookie: a=1; Path=/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string reply = get(c.target);
        EXPECT_EQ(test::statusOf(reply), c.status);
        EXPECT_EQ(stableHeadLines(reply), c.lines) << reply;
    }
    EXPECT_EQ(test::bodyOf(get("/made")), "{\n  \"id\": 7\n}\n");
}

// A cookie made by hand is checked as set_cookie() checks one: nothing
// that would split the header or take the server's own cookie goes out.
TEST_F(ResponseCookies, HandMadeCookiesThatCannotBeSentFailTheRoute) {
    ASSERT_NE(serving_->port, 0) << serving_->process->output();
    const struct Case {
        std::string target;
        std::string message;
    } cases[] = {
        {"/hand?c=a%3D1%0D%0AX-Evil%3A%201",
         "Cookie 'a' has a byte its value cannot hold (a space, a control character, '\"', ',', "
         "';' or '\\'): encode the value with url_encode()."},
        {"/hand?c=a%3D1%3B%20Path%3D%2F%0D%0AX-Evil%3A%201",
         "Cookie 'a' has attributes with a line break or control character."},
        {"/hand?c=HALVIX_SESSION%3Dstolen",
         "Cookie 'HALVIX_SESSION' is the server's own: the session and CSRF cookies stay the "
         "server's."},
        {"/hand?c=a%20b%3D1",
         "Cookie name 'a b' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"/hand?c=novalue", "Response cookie 'novalue' does not start with name=value."},
        {"/hand?c=big%3D" + std::string(5000, 'v'),
         "Cookie 'big' is 5003 bytes; a cookie's name and value may hold at most 4096."},
        {"/not-array", "Response member cookies must be an array of Set-Cookie strings."},
        {"/own", "Cookie 'HALVIX_CSRF' is the server's own: the session and CSRF cookies stay "
                 "the server's."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string reply = get(c.target);
        EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 500 Internal Server Error");
        // The development page quotes the message; the head holds nothing of it.
        const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
        EXPECT_EQ(head.find("X-Evil"), std::string::npos) << reply;
        EXPECT_EQ(head.find("stolen"), std::string::npos) << reply;
        EXPECT_TRUE(serving_->process->waitForOutput("Message: " + c.message))
            << serving_->process->output();
    }
}

} // namespace
} // namespace halvix
