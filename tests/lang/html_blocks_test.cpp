#include "lang/html_blocks.hpp"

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

} // namespace
} // namespace halvix
