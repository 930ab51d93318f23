/*
 * Checks the front half of the template engine: turning text into node trees, splitting a file
 * into layout, body and sections, and compiling whole files with their includes. Fragment tests go
 * through parsed(), which normalizes include lines, parses, and flattens the tree into one string,
 * so a whole tree is compared in a single line. File tests write templates into a temporary folder
 * first, because there includes and layouts are read from disk. Failures are compared as exact
 * text, including the line and column they start with.
 */
#include "templates/template_engine.hpp"

#include "lang/errors.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::writeFile;

// A compact picture of a node list: T"text", {{expr}}, for x in xs[...],
// if c[...]else[...], include name, <Name a="v" b={{e}}>.
std::string picture(const TemplateNodes& nodes) {
    // Each recursive call starts with its own empty string, so the separating space appears
    // between siblings but not straight after an opening bracket.
    std::string out;
    for (const TemplateNode& node : nodes) {
        if (!out.empty()) out += ' ';
        switch (node.kind) {
        case TemplateNodeKind::Text: out += "T\"" + node.text + "\""; break;
        case TemplateNodeKind::Expression: out += "{{" + node.expression->source + "}}"; break;
        // Just the file name is shown, so "partials/nav.hvx" prints as nav.hvx. A wrong folder
        // would not show up here; the dependency list in BuildsTemplatesWithDependencies covers
        // full paths.
        case TemplateNodeKind::Include: out += "include " + node.path.filename().string(); break;
        case TemplateNodeKind::For:
            out += "for " + node.text + " in " + node.expression->source + "[" +
                   picture(node.children) + "]";
            break;
        case TemplateNodeKind::If:
            out += "if " + node.expression->source + "[" + picture(node.children) + "]";
            // An empty else branch prints the same as no else at all, so a picture can't tell the
            // two apart.
            if (!node.elseChildren.empty()) out += "else[" + picture(node.elseChildren) + "]";
            break;
        case TemplateNodeKind::Component: {
            std::vector<std::string> attributes;
            for (const ComponentAttribute& a : node.attributes) {
                // A null expression marks a literal value. An attribute written without a value,
                // like flag in <Card flag />, therefore prints as flag="".
                attributes.push_back(a.name + (a.expression ? "={{" + a.expression->source + "}}"
                                                            : "=\"" + a.value + "\""));
            }
            // Sorting makes the picture independent of the order in which the node holds its
            // attributes: title="Hi" flag is expected as flag first, then title.
            std::sort(attributes.begin(), attributes.end());
            out += "<" + node.text;
            for (const std::string& a : attributes) out += " " + a;
            out += ">";
            break;
        }
        }
    }
    return out;
}

// Parses a fragment text; includes resolve inside /views.
std::string parsed(std::string_view text) {
    // The parser needs somewhere to record dependencies and its reading position; both are dropped
    // here because the tests look at the nodes alone.
    std::vector<fs::path> dependencies;
    std::size_t position = 0;
    // This has to run before parsing: a bare include line becomes a {% include %} directive here,
    // and the parser is given the rewritten text. Columns in errors thus refer to that text, which
    // is why an indented include is reported at column 1.
    const std::string normalized = normalizeIncludeLines(text);
    return picture(
        parseTemplateNodes(normalized, position, {}, dependencies, [](const std::string& relative) {
            // The resolver only joins paths and never touches the disk, so fragments can include
            // files that don't exist.
            return fs::path("/views") / relative;
        }).nodes);
}

TEST(TemplateCompiler, ParsesNodes) {
    // The less obvious rows: a repeated attribute keeps its last value, spaces around a lone {{ a
    // }} in quotes are dropped, and "{{}" stays a literal because it is never closed. A '<'
    // followed by a space or a digit is plain text, so "a <3 b" stays one text node.
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"plain", "T\"plain\""},
        {"a {{ x }} b", "T\"a \" {{x}} T\" b\""},
        {"{{ user.name + \"!\" }}", "{{user.name + \"!\"}}"},
        {"{% for x in xs %}a{% end %}", "for x in xs[T\"a\"]"},
        {"{%for item in list%}{{ item }}{%end%}", "for item in list[{{item}}]"},
        {"{% if a %}x{% else %}y{% end %}", "if a[T\"x\"]else[T\"y\"]"},
        {"{% if a %}{% for b in c %}{{ b }}{% end %}{% end %}", "if a[for b in c[{{b}}]]"},
        {"{% include \"partials/nav.hvx\" %}", "include nav.hvx"},
        {"  include \"nav.hvx\"\nafter", "include nav.hvx T\"\nafter\""},
        {"<Card title=\"Hi\" flag />", "<Card flag=\"\" title=\"Hi\">"},
        {"<Card count=\"{{ n }}\" label=\" {{ a }} \" short=\"{{}\"/>",
         "<Card count={{n}} label={{a}} short=\"{{}\">"},
        {"<Card a=\"1\" a=\"2\"/>", "<Card a=\"2\">"},
        {"<Card title=\"x\" ? rest ignored/>", "<Card title=\"x\">"},
        {"a < b", "T\"a < b\""},
        {"a <3 b", "T\"a <3 b\""},
        {"< Card />", "T\"< Card />\""},
        {"<br/>", "<br>"},
        {"<img src=\"a.png\" />", "<img src=\"a.png\">"},
        // A tag candidate ends at the first '>': an ordinary element keeps
        // the expression after it.
        {"<p>{{ name }}</p><br/>", "T\"<p>\" {{name}} T\"</p>\" <br>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison runs inside errorOf, so an unexpected parse error becomes a readable
        // mismatch with "no error" and the remaining cases still run.
        EXPECT_EQ(errorOf([&] { EXPECT_EQ(parsed(c.text), c.expected); }), "no error");
    }
}

// Each error names the line and column of the directive, expression or tag
// that is wrong (a fragment's own lines; files name themselves too).
TEST(TemplateCompiler, ReportsDirectiveErrors) {
    // Expression errors point into the expression, not at its braces: in "{{ a b }}" the stray b
    // is at column 6, and in "<p>{% if  x y %}" the y is at column 13, double space included. An
    // unclosed block points back to its opener, while a misplaced else is reported at its own
    // place, column 18 after a 17-character for directive.
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"{{ a", "1:1 Unclosed template expression."},
        {"x\n  {% end", "2:3 Unclosed template directive."},
        {"{{ a b }}", "1:6 Template expression '{{ a b }}' failed: Unexpected tokens after "
                      "expression."},
        {"a\n<p>{% if  x y %}{% end %}</p>",
         "2:13 Template expression '{{ x y }}' failed: Unexpected tokens after expression."},
        {"{% for 1x in xs %}{% end %}", "1:1 Invalid loop variable in directive: for 1x in xs"},
        {"{% for x xs %}{% end %}", "1:1 For directive must use 'in': for x xs"},
        {"{% for x %}{% end %}", "1:1 For directive must use 'in': for x"},
        {"{% for x in %}{% end %}", "1:1 For directive iterable expression must not be empty."},
        {"{% for x in xs %}a", "1:1 For directive must be closed with {% end %}."},
        {"{% for x in xs %}{% else %}{% end %}", "1:18 Unexpected template directive {% else %}."},
        {"{% include nav.hvx %}",
         "1:1 Include directive must be formatted as include \"file.hvx\"."},
        {"{% include \" %}", "1:1 Include directive must be formatted as include \"file.hvx\"."},
        {"a\n  include \"\"", "2:1 Include directive path must not be empty."},
        {"{% if  %}", "1:1 Unknown template directive {% if %}."},
        {"{% if a %}x", "1:1 If directive must be closed with {% end %}."},
        {"{% if a %}x{% else %}y", "1:1 If directive else branch must be closed with {% end %}."},
        {"{% end %}", "1:1 Unexpected template directive {% end %}."},
        {"{% endif %}", "1:1 Unknown template directive {% endif %}."},
        {"<Card count={{ n }} />", "1:1 Component attribute 'count' must use quoted values."},
        {"ab <Card count= />", "1:4 Component attribute 'count' must use quoted values."},
        {"<Card title=\"open />", "1:1 Unterminated component attribute value."},
        {"<Card n=\"{{ 1 + }}\" />",
         "1:16 Template expression '{{ 1 + }}' failed: Expected expression."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { (void)parsed(c.text); }), c.expected);
    }
}

// Directives nest as deeply as script blocks may; past that, a clear error
// at the opener that goes too deep, never the stack's end (a 380 KB text of
// 20,000 levels crashed the compiler once).
TEST(TemplateCompiler, LimitsHowDeeplyDirectivesNest) {
    // Every opener gets its own {% end %}, so the text is well formed at any depth and a failure
    // can only come from the nesting limit.
    const auto nested = [](std::string_view opener, int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += opener;
        text += "x";
        for (int i = 0; i < levels; ++i) text += "{% end %}";
        return text;
    };
    // 512 levels is the deepest nesting accepted; the next line adds one more to pin both sides of
    // the limit.
    EXPECT_EQ(errorOf([&] { (void)parsed(nested("{% if 1 %}", 512)); }), "no error");
    // The opener is 10 characters long, so the 513th starts at 512 * 10 + 1 = 5121.
    EXPECT_EQ(errorOf([&] { (void)parsed(nested("{% if 1 %}", 513)); }),
              "1:5121 Template directives are nested too deeply.");
    // With a 17-character opener the 513th starts at 512 * 17 + 1 = 8705. The position doesn't
    // depend on the total depth, which shows that parsing stops at the limit.
    EXPECT_EQ(errorOf([&] { (void)parsed(nested("{% for x in xs %}", 20000)); }),
              "1:8705 Template directives are nested too deeply.");
    EXPECT_EQ(errorOf([&] { (void)parsed(nested("{% if 1 %}", 20000)); }),
              "1:5121 Template directives are nested too deeply.");
}

// Indentation, trailing spaces and the carriage return go, but the newline stays, so line numbers
// don't shift. A last line without a newline is still rewritten, and a longer word such as
// "included" is left alone.
TEST(TemplateCompiler, NormalizesIncludeLines) {
    EXPECT_EQ(normalizeIncludeLines("a\n    include \"x.hvx\"  \r\nb"),
              "a\n{% include \"x.hvx\" %}\nb");
    EXPECT_EQ(normalizeIncludeLines("include \"x.hvx\""), "{% include \"x.hvx\" %}");
    EXPECT_EQ(normalizeIncludeLines("included \"x\"\n"), "included \"x\"\n");
}

// Gives each test an empty folder of its own to write templates into.
class TemplateFiles : public ::testing::Test {
protected:
    // Writes the file, replacing earlier text under that name, and returns its full path for use
    // in calls and expectations.
    fs::path file(const std::string& name, std::string_view text) {
        writeFile(root_ / name, text);
        return root_ / name;
    }
    test::TempDir dir_;
    // Must be declared after dir_, since members are initialized in order and this one reads it.
    // Taking the canonical path resolves symbolic links, so paths built from root_ can be compared
    // exactly.
    fs::path root_ = fs::canonical(dir_.path());
};

// A section ends at the first line holding just "}", so "section inner {" is ordinary text within
// content. Outside a section such a line belongs to the body. The second title section replaces
// the first.
TEST_F(TemplateFiles, ReadsExtendAndSections) {
    const TemplateFileParts parts = readTemplateFile(
        file("views/page.hvx", "\n  extend \"layout.hvx\"\nsection title {\n  Home\n}\n"
                               "body }\n}\nsection content {\nsection inner {\n}\n"
                               "section title {\nAgain\n}"));
    // Stops the test here if there is no layout, because the next line dereferences the optional.
    ASSERT_TRUE(parts.layout);
    EXPECT_EQ(*parts.layout, root_ / "views/layout.hvx");
    EXPECT_EQ(parts.body, "\nbody }\n}\n");
    EXPECT_EQ(parts.sections.at("content"), "section inner {\n");
    EXPECT_EQ(parts.sections.at("title"), "Again\n");

    // Extend counts only as the first thing in a file, blank lines aside; after other text it is
    // kept as body text.
    const TemplateFileParts late = readTemplateFile(file("views/late.hvx", "x\nextend \"a.hvx\""));
    EXPECT_FALSE(late.layout);
    EXPECT_EQ(late.body, "x\nextend \"a.hvx\"");
}

// The extend message quotes the line as written, so the leading space of the second case appears
// in it.
TEST_F(TemplateFiles, ReportsFileErrors) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"extend layout.hvx", "1:1 Invalid extend directive: extend layout.hvx"},
        {"\n extend \"layout.hvx", "2:1 Invalid extend directive:  extend \"layout.hvx"},
        {"a\nsection content\n}", "2:1 Invalid section directive: section content"},
        {"section {\n}", "1:1 Section name must not be empty."},
        {"section   {\n}", "1:1 Section name must not be empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { (void)readTemplateFile(file("views/bad.hvx", c.text)); }),
                  c.expected);
    }
    const fs::path open = file("views/open.hvx", "a\nsection content {\nx\n");
    EXPECT_EQ(errorOf([&] { (void)readTemplateFile(open); }),
              "2:1 Unclosed section 'content' in template " + open.string());
    // A file that can't be opened has no line to blame, so this message carries no position.
    EXPECT_EQ(errorOf([&] { (void)readTemplateFile(root_ / "views/none.hvx"); }),
              "Unable to open template file: " + (root_ / "views/none.hvx").string());
}

TEST_F(TemplateFiles, BuildsTemplatesWithDependencies) {
    file("views/layout.hvx",
         "<title>{{ title }}</title>\ninclude \"partials/nav.hvx\"\n{{ content }}");
    file("views/partials/nav.hvx", "<nav/>");
    file("views/page.hvx",
         "extend \"layout.hvx\"\nsection content {\n"
         "{% for s in sections %}{{ s }}{% end %}\ninclude \"partials/nav.hvx\"\n}\n");
    const TemplateEngine engine(root_ / "views");
    const auto page = engine.compileTemplate(root_ / "views/page.hvx");
    EXPECT_EQ(page->path, root_ / "views/page.hvx");
    // The layout and page both include nav.hvx, yet it is listed once. The compiled file itself is
    // not among its own dependencies.
    EXPECT_EQ(page->dependencies, (std::vector<fs::path>{root_ / "views/layout.hvx",
                                                         root_ / "views/partials/nav.hvx"}));
    EXPECT_EQ(picture(page->sections.at("content")),
              "for s in sections[{{s}}] T\"\n\" include nav.hvx T\"\n\"");
    // The page, its layout and the shared partial make three cache entries.
    EXPECT_EQ(engine.describeCache().asArray()->size(), 3U);

    // A missing include fails the template that names it, at that line.
    file("views/broken.hvx", "a\ninclude \"missing.hvx\"");
    EXPECT_EQ(errorOf([&] { (void)engine.compileTemplate(root_ / "views/broken.hvx"); }),
              "2:1 Unable to open template file: " + (root_ / "views/missing.hvx").string());
}

TEST_F(TemplateFiles, RefusesCycles) {
    // The expected messages use paths relative to the working directory, so it has to be root_
    // while they are built.
    const test::ScopedWorkingDirectory cwd(root_);
    file("views/a.hvx", "include \"b.hvx\"");
    file("views/b.hvx", "x\ninclude \"a.hvx\"");
    file("views/self.hvx", "extend \"self.hvx\"");
    const TemplateEngine engine(root_ / "views");
    // Uses describeError instead of errorOf because these cases also check the file name in front
    // of the position.
    const auto described = [&](const fs::path& path) {
        try {
            (void)engine.compileTemplate(path);
        } catch (const std::exception& error) {
            return describeError(error);
        }
        return std::string("no error");
    };
    // Named where the cycle closes.
    EXPECT_EQ(described(root_ / "views/a.hvx"),
              "views/b.hvx:2:1: Template include cycle: views/a.hvx -> views/b.hvx -> views/a.hvx");
    // A file that extends itself is caught by the same check, and the message says "include cycle"
    // for layouts too.
    EXPECT_EQ(described(root_ / "views/self.hvx"),
              "views/self.hvx:1:1: Template include cycle: views/self.hvx -> views/self.hvx");
    // Neither failed compile leaves an entry behind, not even for b.hvx, which was reached through
    // a.hvx.
    EXPECT_EQ(engine.describeCache().asArray()->size(), 0U);
}

} // namespace
} // namespace halvix
