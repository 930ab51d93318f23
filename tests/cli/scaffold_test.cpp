#include "cli/scaffold.hpp"

#include "runtime/json.hpp"
#include "server/web_application.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;

using Scaffold = test::ProjectFolderTest;

TEST(ScaffoldNames, DisplayNamesAndEscapes) {
    // Hyphens, underscores and spaces separate words, and each word is capitalised with its other
    // letters in lower case. Leading separators vanish and a run counts as one, but a trailing one
    // leaves a space: "trail-" gives "Trail ". A name of separators alone falls back to "Halvix
    // App".
    const struct {
        std::string_view folder;
        std::string_view display;
    } names[] = {
        {"my-first_app", "My First App"},
        {"HELLO world", "Hello World"},
        {"my-app_2", "My App 2"},
        {"__lead", "Lead"},
        {"trail-", "Trail "},
        {"a--b", "A B"},
        {"---", "Halvix App"},
        {"caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    for (const auto& c : names) {
        EXPECT_EQ(projectDisplayName(fs::path("/x") / c.folder), c.display) << c.folder;
    }
    // The backslash, quote, newline and tab each become two characters, so the 9 characters given
    // come back as 13.
    EXPECT_EQ(escapeForLiteral("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\\te");
}

TEST_F(Scaffold, WritesTheStarterByteForByte) {
    const fs::path project = createProject("my-app_2");
    EXPECT_EQ(project, root_ / "my-app_2");
    const fs::path fixtures = fs::path(HALVIX_TEST_FIXTURES) / "starter_my-app_2";
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), fixtures);
        EXPECT_EQ(readFile(project / relative), readFile(entry.path())) << relative;
        ++compared;
    }
    EXPECT_EQ(compared, 10U);
    for (const char* folder : {"app", "views/partials", "public", "storage", "migrations",
                               "packages", "tests", "scripts"}) {
        EXPECT_TRUE(fs::is_directory(project / folder)) << folder;
    }
    EXPECT_EQ(readFile(project / "storage/.gitkeep"), "");

    // Every class the templates use has a rule in the style sheet.
    const std::string css = readFile(project / "public/style.css");
    const std::regex classes(R"re(class="([^"]+)")re");
    std::set<std::string> used;
    for (const char* view :
         {"layout.hvx", "index.hvx", "docs.hvx", "contact.hvx", "partials/nav.hvx"}) {
        const std::string text = readFile(project / "views" / view);
        for (std::sregex_iterator match(text.begin(), text.end(), classes), end; match != end;
             ++match) {
            std::istringstream names((*match)[1]);
            for (std::string name; names >> name;) used.insert(name);
        }
    }
    for (const std::string& name : used) EXPECT_NE(css.find("." + name), std::string::npos) << name;
    EXPECT_NE(css.find("@media (max-width: 860px)"), std::string::npos);
    EXPECT_NE(css.find("@media (max-width: 640px)"), std::string::npos);
}

TEST_F(Scaffold, RefusesBadNamesAndExistingFolders) {
    EXPECT_EQ(errorOf([] { (void)createProject(""); }), "Project name must not be empty.");
    EXPECT_EQ(errorOf([] { (void)createProject("/abs/path"); }),
              "Project name must be a relative folder name.");
    (void)createProject("demo");
    // The file is altered first so that the check below can tell a refusal from a silent rewrite
    // of the starter.
    test::writeFile(root_ / "demo/app/main.hvx", "changed");
    EXPECT_EQ(errorOf([] { (void)createProject("demo"); }),
              "Project directory already exists: " + (root_ / "demo").string());
    EXPECT_EQ(readFile(root_ / "demo/app/main.hvx"), "changed");
    // Nothing here creates "nested" beforehand, so createProject has to make the parent folder
    // too.
    EXPECT_EQ(createProject("nested/inner"), root_ / "nested/inner");
}

TEST_F(Scaffold, QuotedNamesStillParseAndTheStarterLoads) {
    const fs::path project = createProject("say \"hi\"");
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(project / "halvix.config.json"); }),
              "no error");
    EXPECT_EQ(loadJsonObjectFile(project / "halvix.config.json").asObject()->at("name").asString(),
              "Say \"hi\"");
    std::istringstream in;
    std::ostringstream out;
    server::WebApplication application((project / "app").string(), (project / "views").string(),
                                       (project / "public").string(), in, out, DebugDumps{},
                                       loadJsonObjectFile(project / "halvix.config.json"));
    ASSERT_EQ(errorOf([&] { application.load(); }), "no error");
    EXPECT_EQ(application.routeDescriptions(),
              (std::vector<std::string>{"GET /", "GET /contact", "GET /docs", "GET /hello/:name",
                                        "POST /contact"}));
    server::HttpRequest request = server::parseHttpRequest("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const server::HttpResponse home = application.routeRequest(request).value();
    EXPECT_NE(home.body.find("<a class=\"brand\" href=\"/\">Say \\\"hi\\\"</a>"),
              std::string::npos);
    EXPECT_NE(home.body.find("<nav class=\"nav\">"), std::string::npos);
}

// The starter escapes what it prints: a visitor's markup comes back as text.
TEST_F(Scaffold, TheStarterEchoesMarkupAsText) {
    const fs::path project = createProject("safe");
    std::istringstream in;
    std::ostringstream out;
    server::WebApplication application((project / "app").string(), (project / "views").string(),
                                       (project / "public").string(), in, out, DebugDumps{},
                                       loadJsonObjectFile(project / "halvix.config.json"));
    application.load();
    server::HttpRequest form = server::parseHttpRequest("GET /contact HTTP/1.1\r\nHost: x\r\n\r\n");
    const server::HttpResponse page = application.routeRequest(form).value();
    const auto setCookie =
        std::find_if(page.headers.begin(), page.headers.end(),
                     [](const auto& header) { return header.first == "Set-Cookie"; });
    ASSERT_NE(setCookie, page.headers.end());
    const std::string cookie = setCookie->second.substr(0, setCookie->second.find(';'));
    const std::size_t tokenAt = page.body.find("name=\"_csrf\" value=\"") + 20;
    const std::string token = page.body.substr(tokenAt, page.body.find('"', tokenAt) - tokenAt);

    const std::string body =
        "_csrf=" + token +
        "&name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&email=a%40b.c&message=Hi+%26+bye";
    server::HttpRequest post = server::parseHttpRequest(
        "POST /contact HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const server::HttpResponse echoed = application.routeRequest(post).value();
    EXPECT_EQ(echoed.status_code, 200);
    EXPECT_NE(
        echoed.body.find("<p><strong>Name:</strong> &lt;script&gt;alert(1)&lt;/script&gt;</p>"),
        std::string::npos)
        << echoed.body;
    EXPECT_NE(echoed.body.find("<p><strong>Message:</strong> Hi &amp; bye</p>"), std::string::npos);
    EXPECT_EQ(echoed.body.find("<script>"), std::string::npos);

    server::HttpRequest hello =
        server::parseHttpRequest("GET /hello/%3Cb%3E'x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(application.routeRequest(hello).value().body, "<h1>Hello &lt;b&gt;&#39;x</h1>");
}

} // namespace
} // namespace halvix
