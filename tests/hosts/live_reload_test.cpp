#include "hosts/live_reload.hpp"

#include "runtime/json.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace halvix::server {
namespace {

// Answers every path with the page it was given.
class Project final : public Application {
public:
    explicit Project(HttpResponse page) : page_(std::move(page)) {}
    std::optional<StaticFile> findStaticFile(const std::string&) const override {
        return std::nullopt;
    }
    std::optional<HttpResponse> routeRequest(const HttpRequest&) override { return page_; }

private:
    HttpResponse page_;
};

HttpRequest requestFor(const std::string& target, const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    return request;
}

HttpResponse page(std::string body, std::string contentType = "text/html; charset=utf-8") {
    HttpResponse response;
    response.body = std::move(body);
    response.content_type = std::move(contentType);
    return response;
}

// The body with the script where "@" stands; "@" is left out where the
// page gets no script.
TEST(LiveReload, TheScriptGoesOnlyIntoDocumentsBeforeTheirLastBodyEnd) {
    const LiveReloadState state;
    const struct {
        std::string name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"document", "<html><body><p>x</p></body></html>", "<html><body><p>x</p>@</body></html>"},
        {"last end tag, any case", "<body>a</body><!-- </body> -->b</BODY >",
         "<body>a</body><!-- </body> -->b@</BODY >"},
        {"end tag with a line break", "<body>a</body\n>", "<body>a@</body\n>"},
        {"no body end tag", "<html><p>x</p></HTML>", "<html><p>x</p>@</HTML>"},
        {"fragment", "<p>fragment</p>", "<p>fragment</p>"},
        {"token for an API client", "f3a9c2d1e0b84c6a", "f3a9c2d1e0b84c6a"},
        {"empty", "", ""},
        {"another tag's end", "<bodyguard>x</bodyguard></htmlx>",
         "<bodyguard>x</bodyguard></htmlx>"},
        {"cut off", "<body>x</body", "<body>x</body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = page(c.body);
        addLiveReloadScript(response, state);
        const std::size_t at = c.expected.find('@');
        if (at == std::string::npos) {
            EXPECT_EQ(response.body, c.expected);
            continue;
        }
        ASSERT_TRUE(response.body.starts_with(c.expected.substr(0, at) + "<script>"))
            << response.body;
        ASSERT_TRUE(response.body.ends_with("</script>" + c.expected.substr(at + 1)))
            << response.body;
        EXPECT_NE(response.body.find("\"version\": 1"), std::string::npos);
    }
    for (const char* type : {"application/json; charset=utf-8", "text/plain", "text/css"}) {
        HttpResponse other = page("<body></body>", type);
        addLiveReloadScript(other, state);
        EXPECT_EQ(other.body, "<body></body>");
    }
    // Nor into an answer that has no content, whatever body a route gave it.
    for (const std::int32_t code : {204, 205, 304}) {
        HttpResponse empty = page("<body></body>");
        setStatus(empty, code);
        addLiveReloadScript(empty, state);
        EXPECT_EQ(empty.body, "<body></body>") << code;
    }
}

TEST(LiveReload, AFailureTravelsAsTextThatCannotEndTheScript) {
    LiveReloadState state;
    state.reloadFailed(std::runtime_error("app/x.hvx:1:1: </script><script>alert(1)</script>"));
    EXPECT_EQ(state.version(), 2U);
    HttpResponse response = page("<body></body>");
    addLiveReloadScript(response, state);
    EXPECT_EQ(response.body.find("</script><script>alert"), std::string::npos) << response.body;
    EXPECT_NE(response.body.find("\\u003c/script>\\u003cscript>alert(1)"), std::string::npos);
    const Value json = parseJson(state.json());
    EXPECT_EQ(json.asObject()->at("failure").asObject()->at("error").asString(),
              "app/x.hvx:1:1: </script><script>alert(1)</script>");
    state.reloaded();
    EXPECT_EQ(state.version(), 3U);
    EXPECT_TRUE(parseJson(state.json()).asObject()->at("failure").isNil());
}

TEST(LiveReload, PagesWaitForTheNextVersion) {
    LiveReloadState state;
    Project project(page("<body>home</body>"));
    LiveReloadApplication live(project, state);

    // Routes answer with the script; the endpoint is the live reload's own.
    EXPECT_NE(live.routeRequest(requestFor("/"))->body.find("<script>"), std::string::npos);
    EXPECT_TRUE(live.holds(requestFor("/__halvix/reload?since=1")));
    EXPECT_TRUE(live.holds(requestFor("/__halvix/reload?x=2&since=1")));
    EXPECT_FALSE(live.holds(requestFor("/__halvix/reload?since=0")));
    EXPECT_FALSE(live.holds(requestFor("/__halvix/reload?nosince=1")));
    EXPECT_FALSE(live.holds(requestFor("/__halvix/reload?since=1", "POST")));
    EXPECT_FALSE(live.holds(requestFor("/?since=1")));

    // Asked about another version: the state at once, never cached.
    const HttpResponse now = *live.routeRequest(requestFor("/__halvix/reload?since=0"));
    EXPECT_EQ(now.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(parseJson(now.body).asObject()->at("version").asInteger(), 1);
    EXPECT_EQ(now.headers, (HeaderList{{"Cache-Control", "no-store"}}));
    // One the server would not hold: asked to come back later.
    EXPECT_EQ(live.routeRequest(requestFor("/__halvix/reload?since=1"))->status_code, 503);

    const HttpRequest waiting = requestFor("/__halvix/reload?since=1");
    EXPECT_FALSE(live.release(waiting, std::chrono::seconds(1)));
    EXPECT_EQ(parseJson(live.release(waiting, kLiveReloadWait)->body)
                  .asObject()
                  ->at("version")
                  .asInteger(),
              1);
    state.reloaded();
    EXPECT_EQ(parseJson(live.release(waiting, std::chrono::seconds(0))->body)
                  .asObject()
                  ->at("version")
                  .asInteger(),
              2);
}

} // namespace
} // namespace halvix::server
