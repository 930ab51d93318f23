#include "templates/template_engine.hpp"

#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::ProgramCase;
using test::Script;
using test::writeFile;

// A views folder, an engine over it, and a script interpreter whose view()
// and html blocks render through the engine.
class Rendering : public ::testing::Test {
protected:
    // Runs after all members are built, so the hooks are given a complete engine and interpreter.
    Rendering() { engine_.installHooks(script_.interpreter()); }

    void view(const std::string& name, std::string_view text) { writeFile(views_ / name, text); }

    // What `source` prints, then its error if any.
    std::string run(std::string_view source) { return script_.report(source); }

    test::TempDir dir_;
    // The order of these members matters: the folder path needs dir_, and the engine needs the
    // path. The script comes last, so it is destroyed before the engine that its hooks render
    // through.
    fs::path views_ = fs::canonical(dir_.path()) / "views";
    TemplateEngine engine_{views_};
    Script script_;
};

// The context wins over the caller's variables: title prints "Home", not "ignored", while user,
// absent from the context, comes from the calling function. Markup prints unescaped because this
// engine has autoescape off.
TEST_F(Rendering, PrintsContextAndCallerScope) {
    view("hello.hvx", "{{ title }} for {{ user }} <b>{{ markup }}</b>");
    EXPECT_EQ(run("func page() { let user = \"ann\"\n let title = \"ignored\"\n"
                  " return view(\"hello.hvx\", {title: \"Home\", markup: \"<i>x</i>\"}) }\n"
                  "print(page())"),
              "Home for ann <b><i>x</i></b>\n");
    view("plain.hvx", "plain");
    EXPECT_EQ(run("print(view(\"plain.hvx\"))"), "plain\n");
    // A function that returns nothing yields nil, which counts as no context.
    EXPECT_EQ(run("func none() { }\nprint(view(\"plain.hvx\", none()))"), "plain\n");
    // An array is not accepted as a context object. The column is that of the call's closing
    // parenthesis: 22 here, and 20 for the shorter argument below.
    EXPECT_EQ(run("view(\"plain.hvx\", [1])"), "1:22 view() context must be an object.");
    EXPECT_EQ(run("view(\"plain.hvx\", 5)"), "1:20 view() context must be an object.");
}

TEST_F(Rendering, LoopsAndConditions) {
    const struct {
        std::string_view tmpl;
        std::string_view context;
        std::string expected;
    } cases[] = {
        {"{% for n in xs %}{{ n_index }}:{{ n }} {% end %}", "{xs: [10, 20]}", "0:10 1:20 \n"},
        {"{% for v in o %}{{ v_key }}={{ v }}{% end %}", "{o: {a: 1}}", "a=1\n"},
        {"{% for v in o %}{{ v_key }}{% end %}", "{o: {z: 1, a: 2, m: 3}}", "zam\n"},
        {"{% for v in n %}x{% end %}", "{n: 5}",
         "1:13 Template for-loop expression must evaluate to an array, object, or nil."},
        {"{% if e %}a{% else %}b{% end %}", "{e: \"\"}", "b\n"},
        {"{% if e %}a{% else %}b{% end %}", "{e: [0]}", "a\n"},
        {"{% for r in rows %}{% for c in r %}{{ c }}{% end %};{% end %}", "{rows: [[1, 2], [3]]}",
         "12;3;\n"},
        {"{{ missing }}", "{}", "1:4 Undefined variable 'missing'."},
        {"{% for x in xs %}{{ x }}{% end %}{{ x }}", "{xs: [1]}", "1:37 Undefined variable 'x'."},
        {"{% for n in xs %}{{ n % 2 == 0 ? \"even\" : \"odd\" }} {% end %}", "{xs: [1, 2]}",
         "odd even \n"},
        {"{% if n % 2 %}odd{% end %}{{ nil }}{{ type_of(null) }}", "{n: 3}", "oddnilnil\n"},
        {"{{ nil }}", "{nil: \"mine\"}", "mine\n"},
        {"{{ a < b ? a : b }}", "{a: \"pear\", b: \"fig\"}", "fig\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        view("case.hvx", c.tmpl);
        // A fresh engine each time: the file changes under the same name.
        TemplateEngine engine(views_);
        engine.installHooks(script_.interpreter());
        std::string source = "print(view(\"case.hvx\", ";
        source += c.context;
        source += "))";
        EXPECT_EQ(run(source), c.expected);
    }
}

TEST_F(Rendering, AutoescapeLeavesOnlyTrustedMarkupAsItIs) {
    view("layout.hvx", "<main>{{ content }}</main><aside>{{ side }}</aside>{{ title }}");
    view("partial.hvx", "<em>{{ who }}</em>");
    view("page.hvx", "extend \"layout.hvx\"\nsection side {\n<i>{{ who }}</i>\n}\n"
                     "<p>{{ who }}</p>\ninclude \"partial.hvx\"\n<Card who=\"{{ who }}\" />"
                     "{{ inner }}{{ joined }}{{ trusted }}{{ n }}");
    // The values take different routes: inner is the result of an earlier view(), trusted comes
    // from raw(), and joined adds plain text to raw markup. With autoescape on, the first two pass
    // unchanged, while joined becomes &lt;hr&gt;&lt;y&gt;. Output of includes, components and
    // sections is not escaped a second time.
    const std::string program =
        "component Card { html {<b>{{ who }}</b>} }\n"
        "let who = \"<x>\"\n"
        "let inner = view(\"partial.hvx\")\n"
        "print(view(\"page.hvx\", {title: \"T&C\", joined: raw(\"<hr>\") + \"<y>\","
        " trusted: raw(\"<hr>\"), n: 1}))\n"
        "print(html {<u>{{ who }}</u>})\n";
    const auto render = [&](bool autoescape) {
        // The second call switches the setting on an engine that has already rendered these files,
        // so the new setting must also take effect for them.
        engine_.setAutoescape(autoescape);
        // A new interpreter per call keeps the program's variables and its Card component from
        // carrying over.
        Script script;
        engine_.installHooks(script.interpreter());
        return script.report(program);
    };
    // Off: every value as it is.
    EXPECT_EQ(render(false), "<main><p><x></p>\n<em><x></em>\n<b><x></b><em><x></em><hr><y><hr>1"
                             "</main><aside><i><x></i>\n</aside>T&C\n<u><x></u>\n");
    // On: plain text escaped, and a join of markup and text is text.
    EXPECT_EQ(render(true),
              "<main><p>&lt;x&gt;</p>\n<em>&lt;x&gt;</em>\n<b>&lt;x&gt;</b><em>&lt;x&gt;"
              "</em>&lt;hr&gt;&lt;y&gt;<hr>1</main><aside><i>&lt;x&gt;</i>\n</aside>"
              "T&amp;C\n<u>&lt;x&gt;</u>\n");
}

// Html blocks and components hold template text, as views do.
TEST_F(Rendering, HtmlBlockAndComponentText) {
    view("cards.hvx", "<Card title=\"{{ get(o, \"k\", \"none\") }}\" k=\"x\" />"
                      "<Card title=\"{{ get(o, \"missing\", \"none\") }}\" k=\"-\" />"
                      "<List items=\"{{ [1, 2] }}\" />");
    const std::string components =
        "component Card { html {<b>{{ title }}|{{ k }}</b>} }\n"
        "component List { html {<ul>{% for i in items %}<li>{{ i }}'s</li>{% end %}</ul>} }\n"
        "let o = {k: \"v\"}\nlet xs = [1, 2]\nlet a = \"}\"\n";
    const ProgramCase cases[] = {
        {"print(html {<p>Don't # $ % ? ~ 100%</p>})", "<p>Don't # $ % ? ~ 100%</p>\n"},
        {"print(html {<p>Caf\xC3\xA9 \xE2\x80\x94 ok</p>})",
         "<p>Caf\xC3\xA9 \xE2\x80\x94 ok</p>\n"},
        {"print(html {{% for x in xs %}<i>{{ x }}</i>{% end %}})", "<i>1</i><i>2</i>\n"},
        {"print(html {{% if a == \"}\" %}yes{% else %}no{% end %}})", "yes\n"},
        {"print(html {<p title=\"}\" lang='}'>{{ a }}{{ {k: \"}\"}.k }}</p>})",
         "<p title=\"}\" lang='}'>}}</p>\n"},
        {"print(html {<style>p { color: red }</style>})", "<style>p { color: red }</style>\n"},
        {"print(html {<p>\"{\"</p>})", "<p>\"{\"</p>\n"},
        {"print(html {})", "\n"},
        {"print(view(\"cards.hvx\"))",
         "<b>v|x</b><b>none|-</b><ul><li>1's</li><li>2's</li></ul>\n"},
        {"print(html {<Card title=\"{{ get(o, \"k\", \"\") }}\" k=\"y\" />})", "<b>v|y</b>\n"},
        {"print(html {<Card title=\"{{ len(xs) > 1 }}\" k=\"{{ 1 < 2 }}\" />})", "<b>true|true</b>\n"},
        {"print(html {<p>{{ \"a }}</p>})",
         "6:19 Template expression '{{ \"a }}' failed: Unterminated string literal."},
        {"print(html {<p>\n{% if %}</p>})", "7:1 Unknown template directive {% if %}."},
        {"print(html {<p>{{ a </p>})", "6:16 Unclosed template expression."},
        {"print(html {<p title=\"{% if a \">x</p>})", "6:23 Unclosed template directive."},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.source);
        Script script;
        engine_.installHooks(script.interpreter());
        EXPECT_EQ(script.report(components + std::string(c.source)), c.expected);
    }
}

// The loop expression calls a script function from within the template; its nil result means zero
// rounds, not an error.
TEST_F(Rendering, NilLoopPrintsNothing) {
    view("nil.hvx", "[{% for v in nothing() %}x{% end %}]");
    EXPECT_EQ(run("func nothing() { }\nprint(view(\"nil.hvx\"))"), "[]\n");
}

TEST_F(Rendering, LayoutsSectionsAndIncludes) {
    // The partial ends in a newline and the include line keeps its own, which gives the blank line
    // in the expected output.
    view("layout.hvx",
         "<title>{{ title }}</title>\ninclude \"partials/nav.hvx\"\n<main>{{ content }}</main>");
    view("partials/nav.hvx", "<nav>{{ title }}</nav>\n");
    view("with_section.hvx", "extend \"layout.hvx\"\nsection content {\nfrom section\n}\n");
    view("with_body.hvx", "extend \"layout.hvx\"\nbody {{ title }}");
    // Without a layout the content section is what gets printed, and other sections are dropped.
    view("alone.hvx", "section content {\nonly this\n}\nsection other {\nignored\n}\n");
    // Layouts chain: the body of inner.hvx becomes content in middle.hvx, whose body "(inner)"
    // becomes content in outer.hvx. The extra section of middle.hvx reaches outer.hvx as well.
    view("outer.hvx", "[{{ content }}|{{ extra }}]");
    view("middle.hvx", "extend \"outer.hvx\"\nsection extra {\nE\n}\n({{ content }})");
    view("inner.hvx", "extend \"middle.hvx\"\ninner");
    EXPECT_EQ(run("print(view(\"with_section.hvx\", {title: \"T\"}))"),
              "<title>T</title>\n<nav>T</nav>\n\n<main>from section\n</main>\n");
    EXPECT_EQ(run("print(view(\"with_body.hvx\", {title: \"T\"}))"),
              "<title>T</title>\n<nav>T</nav>\n\n<main>body T</main>\n");
    EXPECT_EQ(run("print(view(\"alone.hvx\"))"), "only this\n\n");
    EXPECT_EQ(run("print(view(\"inner.hvx\"))"), "[(inner)|E\n]\n");
}

TEST_F(Rendering, Components) {
    view("card.hvx", "<Card title=\"Hi\" n=\"{{ 1 + 1 }}\" /><br/>");
    // With no component of that name declared, the tag is printed exactly as written and the
    // expression inside it is not evaluated.
    EXPECT_EQ(run("print(view(\"card.hvx\"))"), "<Card title=\"Hi\" n=\"{{ 1 + 1 }}\" /><br/>\n");
    // The attribute keeps its type: n arrives as the number 2, so n + 1 gives 3. The br tag has no
    // component and stays as it is.
    EXPECT_EQ(run("component Card { html {<div>{{ title }} {{ n }} {{ n + 1 }}</div>} }\n"
                  "print(view(\"card.hvx\"))"),
              "<div>Hi 2 3</div><br/>\n");
    // A component that uses itself ends in an error, not a crash.
    EXPECT_EQ(run("component Loop { html {<Loop />} }\nprint(html {<Loop />})"),
              "2:7 Template rendering is nested too deeply.");
    EXPECT_EQ(run("print(html {<b>ok</b>})"), "<b>ok</b>\n");
}

// A fragment has no file of its own, so its include is looked up from the views folder. Both the
// fragment and the included file see the function's parameter.
TEST_F(Rendering, HtmlBlocksSeeTheirScope) {
    view("partials/item.hvx", "({{ item }})");
    EXPECT_EQ(run("func show(item) { return html {<li>{{ item }}</li>\n include "
                  "\"partials/item.hvx\"\n} }\n"
                  "print(show(3))"),
              "<li>3</li>\n(3)\n\n");
}

TEST_F(Rendering, ProductionModeRefusesWhatWasNotPrecompiled) {
    view("page.hvx", "extend \"layout.hvx\"\npage");
    view("layout.hvx", "[{{ content }}]");
    view("other.hvx", "other");
    TemplateEngine engine(views_);
    engine.setProductionMode(true);
    engine.installHooks(script_.interpreter());
    // The file exists on disk, but in this mode it is refused rather than compiled on demand.
    EXPECT_EQ(run("view(\"other.hvx\")"),
              "1:17 Template '" + (views_ / "other.hvx").string() + "' was not precompiled.");
    EXPECT_EQ(run("html {<b/>}"), "1:1 Inline template fragment was not precompiled.");
    // Naming the page is enough: its layout is not listed, yet the render below succeeds.
    // Precompiling still works after production mode is switched on.
    engine.precompileTemplates({"page.hvx"});
    engine.precompileFragments({"<b/>"}, {});
    EXPECT_EQ(run("print(view(\"page.hvx\"), html {<b/>})"), "[page] <b/>\n");
}

TEST_F(Rendering, CountsTimePerInterpreter) {
    view("page.hvx", "{% for i in xs %}{{ i }}{% end %}");
    std::thread other([&] {
        Script script;
        engine_.installHooks(script.interpreter());
        script.run("let n = 0\nlet xs = []\nwhile (n < 2000) { xs = append(xs, n)\n n = n + 1 }\n"
                   "view(\"page.hvx\", {xs: xs})");
        EXPECT_GT(script.interpreter().timings().templateMicros, 0U);
    });
    other.join();
    EXPECT_EQ(script_.interpreter().timings().templateMicros, 0U);
}

TEST_F(Rendering, ManyThreadsShareOneEngine) {
    view("layout.hvx", "<{{ content }}>");
    view("page.hvx", "extend \"layout.hvx\"\n{% for x in xs %}{{ x }}{% end %}");
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes to its own element and no lock is
    // needed.
    std::vector<std::string> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            // Each thread has its own interpreter; the engine is what they share.
            Script script;
            engine_.installHooks(script.interpreter());
            for (int i = 0; i < 50; ++i) {
                script.run("print(view(\"page.hvx\", {xs: [" + std::to_string(t) + ", " +
                           std::to_string(i) + "]}))");
            }
            results[t] = script.takeOutput();
        });
    }
    // All threads must finish before their results are read.
    for (std::thread& thread : threads) thread.join();
    // Every render of every thread, in order.
    for (std::size_t t = 0; t < results.size(); ++t) {
        std::string expected;
        for (int i = 0; i < 50; ++i) {
            // Thread 2 in round 7 renders xs as [2, 7], which prints "<27>". Output mixed between
            // threads or out of order would break the match.
            expected += "<" + std::to_string(t) + std::to_string(i) + ">\n";
        }
        EXPECT_EQ(results[t], expected);
    }
    // 200 renders leave just the page and its layout in the cache.
    EXPECT_EQ(engine_.describeCache().asArray()->size(), 2U);
}

} // namespace
} // namespace halvix
