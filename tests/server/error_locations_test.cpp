// Every error names the file (relative to the project) and the line and
// column where it arose: in a route file, an imported file, a package, a
// view, a layout, an include, a component, an html block, a template
// expression; and build errors at load name theirs.
#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "server/web_application.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace halvix::server {
namespace {

using test::writeFile;

class ErrorLocations : public test::ProjectFolderTest {
protected:
    ErrorLocations() {
        writeFile(root_ / "app/main.hvx",
                  "import \"lib.hvx\"\n"
                  "import \"@kit\"\nimport \"components.hvx\"\nimport \"deep.hvx\"\n"
                  "route \"/own\" { return 1 / 0 }\n"
                  "route \"/imported\" { return broken() }\n"
                  "route \"/package\" { return kit() }\n"
                  "route \"/view\" { return view(\"broken.hvx\") }\n"
                  "route \"/layout\" { return view(\"page.hvx\") }\n"
                  "route \"/include\" { return view(\"including.hvx\") }\n"
                  "route \"/section\" { return view(\"sectioned.hvx\") }\n"
                  "route \"/component\" { return view(\"card.hvx\") }\n"
                  "route \"/condition\" { return view(\"condition.hvx\") }\n"
                  "route \"/loop\" { return view(\"loop.hvx\") }\n"
                  "route \"/block\" {\n  return html {\n<p>\n  {{ nowhere }}</p>}\n}\n"
                  "route \"/missing\" {\n  return view(\"absent.hvx\")\n}\n"
                  "route \"/deep\" { return view(\"deep.hvx\") }\n");
        writeFile(root_ / "app/lib.hvx", "func broken() {\n  let x = 5\n  return x.y\n}\n");
        // Card reads zero, which is declared below it, so the division can fail only when the
        // component is rendered, not while the file is being read.
        writeFile(root_ / "app/components.hvx",
                  "component Card {\n  html {<div>\n    {{ 1 / zero }}</div>}\n}\n"
                  "let zero = 0\n");
        writeFile(root_ / "packages/kit/main.hvx", "\nfunc kit() { return undefined_name }\n");
        writeFile(root_ / "views/broken.hvx", "<h1>\n\n\n</h1>\n<p>{{ missing }}</p>\n");
        // The layout prints the page's content before it reaches the unknown name, so the place
        // must switch from page.hvx, which the route asked for, to the layout.
        writeFile(root_ / "views/layout.hvx", "<main>\n{{ content }}\n{{ nope.x }}</main>");
        writeFile(root_ / "views/page.hvx", "extend \"layout.hvx\"\n<p>body</p>\n");
        writeFile(root_ / "views/including.hvx", "<p>\ninclude \"partials/bad.hvx\"\n</p>");
        writeFile(root_ / "views/partials/bad.hvx", "ok\n  {{ 2 + nil_value() }}");
        writeFile(root_ / "views/sectioned.hvx",
                  "extend \"layout2.hvx\"\nsection title {\nT\n}\nsection content {\n"
                  "<p>\n{{ gone }}</p>\n}\n");
        writeFile(root_ / "views/layout2.hvx", "{{ title }}{{ content }}");
        writeFile(root_ / "views/card.hvx", "<section>\n<Card />\n</section>");
        writeFile(root_ / "views/condition.hvx", "{% if 1 / 0 %}x{% end %}");
        writeFile(root_ / "views/loop.hvx", "\n  {% for x in 5 %}{% end %}");
        writeFile(root_ / "views/deep.hvx", "<Deep />");
        // Deep does nothing but render Card, so "/deep" fails two components below the view and
        // must report the same place as "/component".
        writeFile(root_ / "app/deep.hvx", "component Deep {\n  html {<Card />}\n}\n");
    }

    // The route report the request log gets for a request to `path`.
    std::string failureOf(const std::string& path) {
        WebApplication application((root_ / "app").string(), (root_ / "views").string(),
                                   (root_ / "public").string(), in_, out_, DebugDumps{},
                                   parseJson("{}"));
        application.load();
        HttpRequest request = parseHttpRequest("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return application.routeRequest(request).value().error;
    }

    // Both tests hand these streams to the applications they build. They are members so that they
    // outlive each of those applications.
    std::istringstream in_;
    std::ostringstream out_;
};

TEST_F(ErrorLocations, NameTheFileLineAndColumn) {
    // Columns count from 1 and point at the token that failed. In `route "/own" { return 1 / 0 }`
    // the slash is the 25th character, hence 5:25. In "/imported" column 12 is the property name
    // y, and in "/missing" column 27 is the parenthesis that closes the call.
    const struct {
        std::string path;
        std::string place;
        std::string message;
    } cases[] = {
        {"/own", "app/main.hvx:5:25", "Division by zero."},
        {"/imported", "app/lib.hvx:3:12", "Property access requires an object, got integer."},
        {"/package", "packages/kit/main.hvx:2:21", "Undefined variable 'undefined_name'."},
        {"/view", "views/broken.hvx:5:7", "Undefined variable 'missing'."},
        {"/layout", "views/layout.hvx:3:4", "Undefined variable 'nope'."},
        {"/include", "views/partials/bad.hvx:2:10", "Undefined variable 'nil_value'."},
        {"/section", "views/sectioned.hvx:7:4", "Undefined variable 'gone'."},
        {"/component", "app/components.hvx:3:10", "Division by zero."},
        {"/deep", "app/components.hvx:3:10", "Division by zero."},
        {"/condition", "views/condition.hvx:1:9", "Division by zero."},
        {"/loop", "views/loop.hvx:2:15",
         "Template for-loop expression must evaluate to an array, object, or nil."},
        {"/block", "app/main.hvx:18:6", "Undefined variable 'nowhere'."},
        {"/missing", "app/main.hvx:21:27",
         "Unable to open template file: " + (root_ / "views/absent.hvx").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string failure = failureOf(c.path);
        // The line breaks on both sides make the whole line match; without the last one, an
        // expected column 2 would also accept column 25.
        EXPECT_NE(failure.find("\nFile: " + c.place + "\n"), std::string::npos) << failure;
        EXPECT_TRUE(failure.ends_with("\nMessage: " + c.message)) << failure;
    }
}

TEST_F(ErrorLocations, BuildErrorsAtLoadNameTheirPlace) {
    const struct {
        std::string file;
        std::string text;
        std::string expected;
    } cases[] = {
        {"views/unclosed.hvx", "<p>\n  {% if x %}never closed",
         "views/unclosed.hvx:2:3: If "
         "directive must be closed with "
         "{% end %}."},
        {"views/tag.hvx", "a\nb <Card n={{ x }} />",
         "views/tag.hvx:2:3: Component attribute "
         "'n' must use quoted values."},
        {"views/cycle.hvx", "x\n\ninclude \"cycle.hvx\"",
         "views/cycle.hvx:3:1: Template include cycle: views/cycle.hvx -> views/cycle.hvx"},
        {"views/section.hvx", "\nsection open {\n",
         "views/section.hvx:2:1: Unclosed section 'open' in template @ROOT@/views/section.hvx"},
        {"app/twice.hvx", "route \"/x\" { }\n\nroute \"/x\" { }",
         "app/twice.hvx:3:1: Route 'GET /x' is already defined."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const test::TempDir folder;
        const std::filesystem::path base = std::filesystem::canonical(folder.path());
        const test::ScopedWorkingDirectory cwd(base);
        writeFile(base / "app/main.hvx", "route \"/\" { return 1 }");
        writeFile(base / "views/index.hvx", "ok");
        writeFile(base / c.file, c.text);
        WebApplication application((base / "app").string(), (base / "views").string(),
                                   (base / "public").string(), in_, out_, DebugDumps{},
                                   parseJson("{}"));
        std::string described = "no error";
        try {
            application.load();
        } catch (const std::exception& error) {
            described = describeError(error);
        }
        std::string expected = c.expected;
        if (const std::size_t at = expected.find("@ROOT@"); at != std::string::npos) {
            expected.replace(at, 6, base.string());
        }
        EXPECT_EQ(described, expected);
    }
}

} // namespace
} // namespace halvix::server
