#include "server/web_application.hpp"

#include "project/config.hpp"
#include "runtime/json.hpp"
#include "server/route_files.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace halvix::server {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::writeFile;

class Project : public ::testing::Test {
protected:
    std::unique_ptr<WebApplication> application(std::string_view config = "{}") {
        return std::make_unique<WebApplication>(
            (root_ / "app").string(), (root_ / "views").string(), (root_ / "public").string(), in_,
            out_, DebugDumps{}, parseJson(config));
    }
    std::string load(WebApplication& app) {
        return errorOf([&] { app.load(); });
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::istringstream in_;
    std::ostringstream out_;
};

TEST(RouteFiles, AreRecognisedByTheirFirstLines) {
    const struct {
        std::string_view text;
        bool expected;
    } cases[] = {
        {"route \"/\" { }", true},
        {"\n  // comment\n\t route \"/\" { }", true},
        {"func f() { }\nlet x = 1\nroute \"/x\" { }", true},
        {"<div>\nroute \"/\" { }</div>", false},
        {"// lead\n<p>x</p>", false},
        {"extend \"layout.hvx\"\nroute \"/\" { }", false},
        {"section content {\n}", false},
        {"func f() { }", false},
        {"routes \"/\"", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isRouteFile(c.text), c.expected);
    }
}

TEST_F(Project, LoadErrors) {
    auto app = application();
    EXPECT_EQ(load(*app), "Views directory not found: " + (root_ / "views").string());

    fs::create_directories(root_ / "views");
    fs::create_directories(root_ / "app");
    EXPECT_EQ(load(*application()),
              "No .hvx source files were found in: " + (root_ / "app").string());

    writeFile(root_ / "app/helpers.hvx", "func helper() { return 1 }");
    writeFile(root_ / "app/page.hvx", "<p>not code</p>\nroute \"/\" { }");
    EXPECT_EQ(load(*application()),
              "No routes were registered from source files in: " + (root_ / "app").string());

    writeFile(root_ / "app/broken.hvx", "route \"/\" { return = }");
    const std::string broken = load(*application());
    EXPECT_TRUE(broken.starts_with((root_ / "app/broken.hvx").string() + ":1:")) << broken;
}

TEST_F(Project, LoadsRoutesAndViews) {
    writeFile(root_ / "app/main.hvx", "import \"lib/util.hvx\"\nroute \"/\" { return util() }\n"
                                      "route \"/users/:id\" method post { return params.id }\n");
    writeFile(root_ / "app/lib/util.hvx", "func util() { return \"u\" }");
    writeFile(root_ / "views/index.hvx", "extend \"layout.hvx\"\nhome");
    writeFile(root_ / "views/layout.hvx", "[{{ content }}]");
    writeFile(root_ / "views/partials/nav.hvx", "nav");
    auto app = application();
    ASSERT_EQ(load(*app), "no error");
    EXPECT_EQ(app->routeDescriptions(), (std::vector<std::string>{"GET /", "POST /users/:id"}));
    EXPECT_EQ(app->viewNames(),
              (std::vector<std::string>{"index.hvx", "layout.hvx", "partials/nav.hvx"}));
    ASSERT_EQ(app->loadedSources().size(), 1U); // util.hvx is reached through the import
    EXPECT_EQ(app->describeCompiledTemplates().asArray()->size(), 3U);
    const Value statistics = app->statistics();
    const Object& members = *statistics.asObject();
    EXPECT_EQ(members.at("route_count").asInteger(), 2);
    EXPECT_EQ(members.at("view_count").asInteger(), 3);
    EXPECT_EQ(members.at("mode").asString(), "development");
    EXPECT_EQ(members.size(), 11U);

    const RouteRegistry& routes = app->routes();
    EXPECT_TRUE(routes.match("POST", "/users/7").has_value());
    EXPECT_FALSE(routes.match("GET", "/users/7").has_value());
    EXPECT_TRUE(routes.match("GET", "/").has_value());
}

TEST_F(Project, LoadsFromViewsWithoutAnAppFolder) {
    writeFile(root_ / "views/routes.hvx", "route \"/\" { return 1 }");
    writeFile(root_ / "views/page.hvx", "<p>page</p>");
    auto app = application();
    EXPECT_EQ(load(*app), "no error");
    EXPECT_EQ(app->routeDescriptions(), (std::vector<std::string>{"GET /"}));
}

TEST_F(Project, TemplateErrorsStopTheLoadInBothModes) {
    writeFile(root_ / "app/main.hvx", "route \"/\" { return 1 }");
    writeFile(root_ / "views/bad.hvx", "{% if x %}never closed");
    EXPECT_EQ(load(*application()), "1:1 If directive must be closed with {% end %}.");
    EXPECT_EQ(load(*application(R"({"env": "production"})")),
              "1:1 If directive must be closed with {% end %}.");
}

TEST_F(Project, ServesStaticFilesInsideThePublicFolder) {
    writeFile(root_ / "public/style.css", "body{}");
    writeFile(root_ / "public/b.txt", "bee");
    writeFile(root_ / "public/app.js", "js");
    writeFile(root_ / "public/index.html", "<p>index</p>");
    writeFile(root_ / "public/IMAGE.PNG", "png");
    for (const char* name :
         {"m.mjs", "a.wasm", "p.webp", "p.avif", "f.woff", "f.woff2", "f.ttf", "f.otf", "d.xml",
          "d.pdf", "e.csv", "e.zip", "a.js.map", "v.mp4", "v.webm", "s.mp3", "s.ogg", "g.gif", "d.json"}) {
        writeFile(root_ / "public" / name, "x");
    }
    writeFile(root_ / "public/a b.txt", "space");
    writeFile(root_ / "public/caf\xc3\xa9.txt", "accent");
    writeFile(root_ / "secret.txt", "secret");
    fs::create_directories(root_ / "public/folder");
    writeFile(root_ / "public/folder/LICENSE", "text");
    writeFile(root_ / "public/.hidden", "dot");
    fs::create_symlink("b.txt", root_ / "public/linked");
    auto app = application();
    const struct {
        std::string_view path;
        std::optional<std::string> contentType;
    } cases[] = {
        {"/style.css", "text/css; charset=utf-8"},
        {"/b.txt", "text/plain; charset=utf-8"},
        {"/a/../b.txt", "text/plain; charset=utf-8"},
        {"/./b.txt", "text/plain; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/m.mjs", "text/javascript; charset=utf-8"},
        {"/d.json", "application/json; charset=utf-8"},
        {"/a.js.map", "application/json; charset=utf-8"},
        {"/a.wasm", "application/wasm"},
        {"/g.gif", "image/gif"},
        {"/p.webp", "image/webp"},
        {"/p.avif", "image/avif"},
        {"/f.woff", "font/woff"},
        {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},
        {"/f.otf", "font/otf"},
        {"/d.xml", "application/xml"},
        {"/d.pdf", "application/pdf"},
        {"/e.csv", "text/csv; charset=utf-8"},
        {"/e.zip", "application/zip"},
        {"/v.mp4", "video/mp4"},
        {"/v.webm", "video/webm"},
        {"/s.mp3", "audio/mpeg"},
        {"/s.ogg", "audio/ogg"},
        {"/IMAGE.PNG", "application/octet-stream"}, // extensions compare case-sensitively
        {"/index.html", "text/html; charset=utf-8"},
        // Looked up by the decoded path, then kept inside public/.
        {"/a%20b.txt", "text/plain; charset=utf-8"},
        {"/caf%C3%A9.txt", "text/plain; charset=utf-8"},
        {"/%2e%2e/secret.txt", std::nullopt},
        {"/a%2F..%2F..%2Fsecret.txt", std::nullopt},
        {"/b.txt%00.png", std::nullopt},
        {"/b%zz.txt", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/../secret.txt", std::nullopt},
        {"/a/../../secret.txt", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/C:/secret.txt", std::nullopt},
        {"/folder", std::nullopt},
        {"/folder/", std::nullopt},
        {"/missing.txt", std::nullopt},
        // Without an extension: found as any file is, or not at all.
        {"/folder/LICENSE", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
        {"/linked", "application/octet-stream"},
        {"/hello/ann", std::nullopt},
        {"/folder/LICENSE/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<StaticFile> file = app->findStaticFile(std::string(c.path));
        EXPECT_EQ(file ? std::optional<std::string>(file->content_type) : std::nullopt,
                  c.contentType);
    }
    const std::optional<StaticFile> bee = app->findStaticFile("/b.txt");
    EXPECT_EQ(bee->file->read(0, bee->file->size()), "bee");
    EXPECT_EQ(bee->cache_control, "no-cache");
    // A file added while the application runs is found from then on.
    for (const char* name : {"late", "late.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(app->findStaticFile(std::string("/") + name).has_value());
        writeFile(root_ / "public" / name, "late");
        EXPECT_TRUE(app->findStaticFile(std::string("/") + name).has_value());
    }
}

// The settings are read when the application is made: a bad value that
// stops any use of the project fails there, before anything loads.
TEST_F(Project, ReadsItsSettingsWhenMade) {
    EXPECT_EQ(application()->cookieAttributes(), "; Path=/; HttpOnly; SameSite=Lax");
    auto configured = application(R"({"worker_threads": 3, "secure_cookies": true})");
    EXPECT_EQ(configured->cookieAttributes(), "; Path=/; HttpOnly; SameSite=Lax; Secure");
    EXPECT_EQ(configured->settings().workerThreads, 3);
    EXPECT_EQ(errorOf([&] { (void)application(R"({"body_temp_folder": []})"); }),
              "Config field 'body_temp_folder' must be a string.");
    EXPECT_EQ(errorOf([&] { (void)application(R"({"port": "x", "host": 1})"); }), "no error");
}

} // namespace
} // namespace halvix::server
