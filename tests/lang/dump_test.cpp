#include "support/parse.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

using test::dumpSource;

TEST(Dump, Examples) {
    struct Case {
        std::string_view source;
        std::string_view dump;
    };
    const Case cases[] = {
        {"", "Program\n"},
        {"const x = 1 + 2",
         "Program\n  ConstDecl x\n    Binary +\n      Literal 1\n      Literal 2\n"},
        {"let y", "Program\n  LetDecl y\n"},
        {"func greet() { }", "Program\n  FuncDecl greet()\n    Block\n"},
        {"func add(a, b) { return a + b }",
         "Program\n  FuncDecl add(a, b)\n    Block\n      Return\n        Binary +\n"
         "          Variable a\n          Variable b\n"},
        {"route \"/\" method post { }",
         "Program\n  RouteDecl POST\n    Path\n      Literal /\n    Body\n      Block\n"},
        {"while (x) { x = x - 1 }",
         "Program\n  While\n    Condition\n      Variable x\n    Body\n      Block\n"
         "        ExpressionStmt\n          Assign x\n            Binary -\n"
         "              Variable x\n              Literal 1\n"},
        {"import \"lib/util.hvx\"", "Program\n  Import\n    Literal lib/util.hvx\n"},
        {"component \"nav-bar\" { html {<nav>\n</nav>} }",
         "Program\n  ComponentDecl nav-bar\n    <nav>\n</nav>\n"},
        {"print(-x, !y, [1], true, false)",
         "Program\n  ExpressionStmt\n    Call\n      Variable print\n      Unary -\n"
         "        Variable x\n      Unary !\n        Variable y\n      Array\n        Literal 1\n"
         "      Literal true\n      Literal false\n"},
        {"let o = {name: \"ada\", \"age\": 36}",
         "Program\n  LetDecl o\n    Object\n      Field name\n        Literal ada\n"
         "      Field age\n        Literal 36\n"},
        {"x = html {<p>{{ y }}</p>}",
         "Program\n  ExpressionStmt\n    Assign x\n      Html\n        <p>{{ y }}</p>\n"},
        {"{ let a = items[0] }", "Program\n  Block\n    LetDecl a\n      Index\n        Variable "
                                 "items\n        Literal 0\n"},
        {"if (a) { } else b.c", "Program\n  If\n    Condition\n      Variable a\n    Then\n"
                                "      Block\n    Else\n      ExpressionStmt\n        Get c\n"
                                "          Variable b\n"},
        {"loop (let i = 0; i < 2; i = i + 1) { break }",
         "Program\n  Loop\n    Initializer\n      LetDecl i\n        Literal 0\n    Condition\n"
         "      Binary <\n        Variable i\n        Literal 2\n    Increment\n      Assign i\n"
         "        Binary +\n          Variable i\n          Literal 1\n    Body\n      Block\n"
         "        Break\n"},
        {"loop (;;) { continue }", "Program\n  Loop\n    Body\n      Block\n        Continue\n"},
        {"route \"/a\" middleware auth, log { return (1) }",
         "Program\n  RouteDecl GET\n    Path\n      Literal /a\n    Middleware\n      auth\n"
         "      log\n    Body\n      Block\n        Return\n          Grouping\n"
         "            Literal 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(dumpSource(c.source), c.dump);
    }
}

} // namespace
} // namespace halvix
