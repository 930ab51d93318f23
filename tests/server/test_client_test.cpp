// The in-process client of test files: requests through the whole request
// path of a small project, without a socket, driven as a test file drives
// them.
#include "server/test_client.hpp"

#include "runtime/json.hpp"
#include "server/cookie_jar.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <thread>

namespace halvix::server {
namespace {

using test::writeFile;

const char* kRoutes = R"(
route "/count" { let n = session.get("n")
  if (n == nil) { n = 0 }
  session.set("n", n + 1)
  return n + 1 }
route "/logout" { session.destroy()
  return "bye" }
route "/form" { return view("form.hvx", {csrf: request.csrf()}) }
route "/form" method post { return "hello " + request.form("name") }
route "/api" { return json({items: [1, 2]}) }
route "/api" method put { return json({got: request.json()}) }
route "/upload" method post { let f = request.file("doc")
  return json([f.name, f.size, f.content_type, request.form("note")]) }
route "/probe" { return request.header("x-probe") + "|" + request.header("x-other") }
route "/go" { return redirect("/count") }
route "/gone" method delete { return "deleted" }
route "/crumbs" { return set_cookie(status(200, "set"), "crumb", "1", {path: "/crumbs"}) }
route "/crumbs/eat" { return "[" + request.cookie("crumb") + "]" }
route "/elsewhere" { return "[" + request.cookie("crumb") + "]" }
route "/token" { return request.csrf() }
)";

class TestClientTest : public test::ProjectFolderTest {
protected:
    TestClientTest() {
        writeFile(root_ / "app/main.hvx", kRoutes);
        writeFile(root_ / "views/form.hvx", "<input name=\"_csrf\" value=\"{{ csrf }}\">");
        writeFile(root_ / "public/robots.txt", "User-agent: *\n");
        application_ = std::make_unique<WebApplication>(
            (root_ / "app").string(), (root_ / "views").string(), (root_ / "public").string(), in_,
            out_, DebugDumps{}, parseJson(R"({"max_body_size": 2000})"));
        application_->load();
        script_.interpreter().defineGlobal("client", makeTestClient(*application_), true);
    }

    // The text of an expression's value, or its located error.
    std::string eval(std::string_view expression) {
        std::string text;
        const std::string error =
            test::errorOf([&] { text = script_.eval(expression).toString(); });
        return error == "no error" ? text : error;
    }

    std::istringstream in_;
    std::ostringstream out_;
    std::unique_ptr<WebApplication> application_;
    test::Script script_;
};

struct Case {
    std::string_view name;
    std::string_view expression;
    std::string_view expected;
};

TEST_F(TestClientTest, AnswersAsTheServerDoes) {
    for (
        const Case& c : std::initializer_list<Case>{
            {"a route", R"(client.get("/api").json().items[1])", "2"},
            {"status", R"(client.get("/api").status)", "200"},
            {"headers by lower-case name", R"(client.get("/api").headers["content-type"])",
             "application/json; charset=utf-8"},
            {"a static file's bytes", R"(client.get("/robots.txt").body)", "User-agent: *\n"},
            {"404", R"(client.get("/nowhere").status)", "404"},
            {"405 with Allow", R"(client.post("/api").headers.allow)", "GET, HEAD, PUT"},
            {"a redirect is not followed", R"(client.get("/go").headers.location)", "/count"},
            {"redirect status", R"(client.get("/go").status)", "302"},
            {"delete", R"(client.delete("/gone").body)", "deleted"},
            {"json option", R"(client.put("/api", {json: {a: [1]}}).json().got.a[0])", "1"},
            {"form option", R"(client.post("/form", {form: {name: "Ada & Bob"}}).body)",
             "hello Ada & Bob"},
            {"headers reach the route",
             R"(client.get("/probe", {headers: {"X-Probe": "yes", "x-other": "2"}}).body)",
             "yes|2"},
            {"files reach request.file",
             R"(client.post("/upload", {form: {note: "n"}, files: {doc: {name: "a.txt", content: "abc", content_type: "text/plain"}}}).body)",
             "[\n  \"a.txt\",\n  3,\n  \"text/plain\",\n  \"n\"\n]\n"},
        }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eval(c.expression), c.expected);
    }
}

TEST_F(TestClientTest, KeepsCookiesAsABrowser) {
    EXPECT_EQ(eval(R"(client.get("/count").body)"), "1");
    EXPECT_EQ(eval(R"(client.get("/count").body)"), "2");
    EXPECT_EQ(eval(R"(client.get("/go").status + client.get("/count").json())"), "305");
    EXPECT_EQ(eval(R"(client.get("/logout").headers["set-cookie"][0])"),
              "HALVIX_SESSION=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    EXPECT_EQ(eval(R"(client.get("/count").body)"), "1");
    EXPECT_EQ(eval(R"(client.get("/crumbs").body)"), "set");
    EXPECT_EQ(eval(R"(client.get("/crumbs/eat").body)"), "[1]");
    EXPECT_EQ(eval(R"(client.get("/elsewhere").body)"), "[]");
}

TEST_F(TestClientTest, SendsTheFormTokenUnlessToldNot) {
    for (const Case& c : std::initializer_list<Case>{
             {"without a session", R"(client.post("/form", {form: {name: "a"}}).status)", "200"},
             {"refused without", R"(client.post("/form", {csrf: false}).status)", "403"},
             {"refused with a wrong one", R"(client.post("/form", {csrf: "nope"}).status)", "403"},
             {"with a session", R"(client.get("/count").status + client.delete("/gone").status)",
              "400"},
             {"the page's own token",
              R"(client.post("/form", {csrf: client.get("/token").body, form: {name: "b"}}).body)",
              "hello b"},
             {"a JSON 403", R"(client.put("/api", {csrf: false, json: 1}).json().error.status)",
              "403"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eval(c.expression), c.expected);
    }
}

TEST_F(TestClientTest, RefusesWhatABrowserCouldNotSend) {
    const std::string big(3000, 'x');
    for (const Case& c : std::initializer_list<Case>{
             {"unknown option", R"(client.post("/form", {jsn: 1}))",
              "client.post() does not know the option 'jsn'; its options are form, json, "
              "files, headers and csrf."},
             {"options kind", R"(client.get("/", 1))",
              "client.get() option options must be an object."},
             {"no path", R"(client.get())",
              "client.get() expects a path and an optional "
              "options object."},
             {"relative path", R"(client.get("count"))",
              "client.get() expects a path starting with '/' and without spaces or control "
              "characters (percent-encode them)."},
             {"CR LF in a header value",
              "client.get(\"/probe\", {headers: {\"x-probe\": \"a\\nX-Other: b\"}})",
              "client.get() option headers: the value of 'x-probe' must be a string without "
              "line breaks or control characters."},
             {"a header name", R"(client.get("/probe", {headers: {"x probe": "a"}}))",
              "client.get() option headers: 'x probe' is not a header name."},
             {"framing headers", R"(client.post("/form", {headers: {"Content-Length": "1"}}))",
              "client.post() option headers cannot set Content-Length; the client frames "
              "the body."},
             {"form values", R"(client.post("/form", {form: {name: [1]}}))",
              "client.post() option form: field 'name' must be a string, a number or a "
              "boolean, not array."},
             {"file members",
              R"(client.post("/upload", {files: {doc: {name: "a", content: "b", size: 1}}}))",
              "client.post() option files: file 'doc' does not know 'size'; it knows name, "
              "content and content_type."},
             {"file name quotes",
              R"(client.post("/upload", {files: {doc: {name: "a\"b", content: ""}}}))",
              "client.post() option files: file 'doc' needs a name and content_type without "
              "quotes or control characters."},
             {"json and form", R"(client.post("/form", {json: 1, form: {a: 1}}))",
              "client.post() cannot send json together with form or files; a body is one or "
              "the other."},
             {"csrf kind", R"(client.post("/form", {csrf: 1}))",
              "client.post() option csrf must be true, false or a token string without "
              "control characters."},
             {"json of HTML", R"(client.get("/nowhere").json())",
              "response.json(): the body of this 404 answer (text/html; charset=utf-8) is "
              "not JSON: Unexpected JSON token starting with '<'."},
         }) {
        SCOPED_TRACE(c.name);
        // Located at the call's closing parenthesis, the end of each line.
        EXPECT_EQ(eval(c.expression),
                  "1:" + std::to_string(c.expression.size()) + " " + std::string(c.expected));
    }
    EXPECT_EQ(eval("client.post(\"/form\", {form: {name: \"" + big + "\"}}).status"), "413");
    EXPECT_EQ(eval("client.get(\"/probe\", {headers: {\"x-probe\": \"" + std::string(70000, 'y') +
                   "\"}}).status"),
              "400");
}

// Test files may run at once, each with its own client on its own thread;
// two on one application see neither the other's cookies nor its tokens.
TEST_F(TestClientTest, ClientsOnThreadsKeepTheirOwnSessions) {
    constexpr int kRequests = 20;
    std::array<std::string, 2> last;
    std::vector<std::thread> threads;
    for (std::string& result : last) {
        threads.emplace_back([&] {
            test::Script script;
            script.interpreter().defineGlobal("client", makeTestClient(*application_), true);
            for (int i = 0; i < kRequests; ++i) {
                result = script.eval(R"(client.post("/form").status + client.get("/count").json())")
                             .toString();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(last, (std::array<std::string, 2>{"220", "220"}));
}

struct JarCase {
    std::string_view name;
    std::vector<std::string_view> setCookies; // each set by a response to /a/b
    std::string_view path;
    std::string_view expected;
};

TEST(CookieJarTest, KeepsCookiesForTheirPaths) {
    const std::vector<JarCase> cases = {
        {"default path is the folder", {"a=1"}, "/a/c", "a=1"},
        {"not above it", {"a=1"}, "/", ""},
        {"root path", {"a=1; Path=/"}, "/x", "a=1"},
        {"path boundary", {"a=1; Path=/a"}, "/ab", ""},
        {"longer path first", {"a=1; Path=/", "b=2; Path=/a"}, "/a/b", "b=2; a=1"},
        {"replaced", {"a=1; Path=/", "a=2; path=/"}, "/", "a=2"},
        {"Max-Age=0 deletes", {"a=1; Path=/", "a=; Path=/; Max-Age=0"}, "/", ""},
        {"past Expires deletes",
         {"a=1; Path=/", "a=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
         "/",
         ""},
        {"Max-Age wins",
         {"a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"},
         "/",
         "a=1"},
        {"expires later", {"a=1; Path=/; Max-Age=5"}, "/", "a=1"},
        {"no name", {"=1; Path=/", "junk"}, "/", ""},
    };
    for (const JarCase& c : cases) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        for (const std::string_view line : c.setCookies) jar.store(line, "/a/b", 1000);
        EXPECT_EQ(jar.header(c.path, 1000), c.expected);
    }
    CookieJar jar;
    jar.store("a=1; Max-Age=5", "/", 1000);
    EXPECT_EQ(jar.header("/", 1005), "");
}

} // namespace
} // namespace halvix::server
