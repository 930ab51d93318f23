#include "lang/html_blocks.hpp"

#include "lang/errors.hpp"
#include "support/parse.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

using Sources = std::vector<std::string>;

TEST(HtmlBlocks, FindsEveryBlockInCode) {
    struct Case {
        std::string_view source;
        Sources expected;
    };
    const Case cases[] = {
        {"let a = html {1}\nconst b = [html {2}, {k: html {3}}]", {"1", "2", "3"}},
        {"print(html {1} + html {2}, (html {3}).size, x[html {4}])", {"1", "2", "3", "4"}},
        {"x = !html {1}", {"1"}},
        {"if (html {1}) { html {2} } else { html {3} }", {"1", "2", "3"}},
        {"loop (let i = html {1}; html {2}; i = html {3}) { html {4} }", {"1", "2", "3", "4"}},
        {"while (html {1}) { break }", {"1"}},
        {"func f() { return html {1} }\nroute \"/\" { { html {2} } }", {"1", "2"}},
        {"import html {1}", {"1"}},
        {"component Card { html {<div></div>} }\nlet c = 1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Sources sources;
        collectHtmlBlockSources(*test::parseSource(c.source), sources);
        EXPECT_EQ(sources, c.expected);
    }
}

// The text of an html block is template text: it ends at the brace that
// balances its opening one, and only its own braces count.
TEST(HtmlBlocks, TextEndsAtItsClosingBrace) {
    struct Case {
        std::string_view name;
        std::string_view text; // between "let h = html {" and "}"
    };
    const Case cases[] = {
        {"apostrophes", "<p>Don't, it's Ann's</p>"},
        {"characters scripts reject", "<p># $ % ? ~ ` @ ^ \\ 100% sure?</p>"},
        {"non-ASCII", "<p>Caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve</p>"},
        {"directives", "{% if a %}<b>{{ a }}</b>{% else %}none{% end %}"},
        {"loop", "<ul>{% for x in xs %}<li>{{ x }}</li>{% end %}</ul>"},
        {"braces that balance", "<style>p { color: red }</style>"},
        {"brace in a double-quoted attribute", "<p title=\"}\">a</p>"},
        {"brace in a single-quoted attribute", "<p title='}'>it's</p>"},
        {"attribute over lines", "<p title=\"a\n}\nb\">x</p>"},
        {"brace in an expression", "<p>{{ \"}\" }}</p>"},
        {"brace in a directive", "{% for v in [\"}\"] %}{{ v }}{% end %}"},
        {"quoted string in an attribute expression", "<Card a=\"{{ get(o, \"k\", \"}\") }}\" />"},
        {"expression in an attribute", "<a href=\"/p/{{ id }}\" title='{{ \"'\" }}'>x</a>"},
        {"double-quoted text on one line", "<p>\"{\"</p>"},
        {"a lone double quote", "<p>5\" screen</p>"},
        {"URL in text", "<a href=\"https://a.example/\">https://a.example/</a>"},
        {"comparison in text", "<p>1 < 2 and 3 > 2</p>"},
        {"comment and doctype", "<!DOCTYPE html><!-- don't -->"},
        {"unclosed expression, for the template compiler", "<p>{{ a </p>"},
        {"unclosed directive, for the template compiler", "<p title=\"{% if\">x</p>"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = "let h = html {" + std::string(c.text) + "}\nlet z = 1";
        Sources sources;
        collectHtmlBlockSources(*test::parseSource(source), sources);
        EXPECT_EQ(sources, Sources{std::string(c.text)});
    }
}

TEST(HtmlBlocks, UnclosedTextIsALocatedError) {
    struct Case {
        std::string_view name;
        std::string_view source;
        std::int32_t line;
        std::int32_t column;
    };
    const Case cases[] = {
        {"missing brace", "let h = html { <p>\n{", 1, 9},
        {"closing brace inside an expression", "x = 1\nlet h = html {{{ \"}\" }}", 2, 9},
        {"closing brace inside a directive", "let h = html {{% if \"}\" %}", 1, 9},
        {"brace inside an unclosed attribute", "print(html {<p title=\"}>x</p>})", 1, 7},
        {"component", "component C {\n  html { <b title='}> }\n}", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)test::parseSource(c.source);
            ADD_FAILURE() << "no error";
        } catch (const ParseError& error) {
            EXPECT_STREQ(error.what(), "Expected '}' after html block.");
            EXPECT_EQ(error.span().startLine, c.line);
            EXPECT_EQ(error.span().startColumn, c.column);
        }
    }
}

} // namespace
} // namespace halvix
