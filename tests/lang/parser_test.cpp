#include "lang/dump.hpp"
#include "lang/errors.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "support/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvix {
namespace {

using test::dumpSource;
using test::parseSource;

// Parses a single expression with no statement around it. The lexer is gone when the caller reads
// the tree, so the nodes must not depend on it staying alive.
ExprPtr parseExpression(std::string_view source) {
    Lexer lexer(source);
    return Parser(lexer).parseExpressionOnly();
}

// Lines of the dump below "Program" and the statement line, unindented by two levels.
std::string dumpExpressionStatement(std::string_view source) {
    const std::string dump = dumpSource(source);
    const std::string prefix = "Program\n  ExpressionStmt\n";
    // A function that returns a value can't use the ASSERT macros, so a wrong start is recorded
    // here together with the full dump, and the function carries on.
    EXPECT_EQ(dump.substr(0, prefix.size()), prefix) << dump;
    std::string body;
    std::size_t start = prefix.size();
    while (start < dump.size()) {
        const std::size_t end = dump.find('\n', start);
        // Skips the four spaces that the two outer levels add. The first line starts at 25, after
        // the prefix, so "    Binary +" ends at 37 and 8 characters are taken from 29. This relies
        // on each line having at least four characters and ending in a line break.
        body += dump.substr(start + 4, end - start - 4) + "\n";
        start = end + 1;
    }
    return body;
}

TEST(Parser, PrecedenceAndAssociativity) {
    struct Case {
        std::string_view source;
        std::string_view tree;
    };
    const Case cases[] = {
        {"1 + 2 * 3", "Binary +\n  Literal 1\n  Binary *\n    Literal 2\n    Literal 3\n"},
        {"1 - 2 - 3", "Binary -\n  Binary -\n    Literal 1\n    Literal 2\n  Literal 3\n"},
        {"8 / 4 / 2", "Binary /\n  Binary /\n    Literal 8\n    Literal 4\n  Literal 2\n"},
        {"a = b = 1", "Assign a\n  Assign b\n    Literal 1\n"},
        {"a || b && c", "Binary ||\n  Variable a\n  Binary &&\n    Variable b\n    Variable c\n"},
        {"a && b || c", "Binary ||\n  Binary &&\n    Variable a\n    Variable b\n  Variable c\n"},
        {"!a == b", "Binary ==\n  Unary !\n    Variable a\n  Variable b\n"},
        {"a < b == c >= d",
         "Binary ==\n  Binary <\n    Variable a\n    Variable b\n  Binary >=\n    Variable c\n"
         "    Variable d\n"},
        {"-a.b", "Unary -\n  Get b\n    Variable a\n"},
        {"--1", "Unary -\n  Unary -\n    Literal 1\n"},
        {"(1 + 2) * 3",
         "Binary *\n  Grouping\n    Binary +\n      Literal 1\n      Literal 2\n  Literal 3\n"},
        {"f(1, x)[2].y()",
         "Call\n  Get y\n    Index\n      Call\n        Variable f\n        Literal 1\n"
         "        Variable x\n      Literal 2\n"},
        {"a != b != c", "Binary !=\n  Binary !=\n    Variable a\n    Variable b\n  Variable c\n"},
        {"[1, \"two\", [true]]", "Array\n  Literal 1\n  Literal two\n  Array\n    Literal true\n"},
        {"{a: 1, \"b c\": false}",
         "Object\n  Field a\n    Literal 1\n  Field b c\n    Literal false\n"},
        {"[\n 1,\n 2\n]", "Array\n  Literal 1\n  Literal 2\n"},
        {"f()", "Call\n  Variable f\n"},
        // % binds as * and /; ?: is right to left, below ||, with either branch
        // a whole assignment; `x op= v` is read as `x = x op v`.
        {"1 + 2 % 3", "Binary +\n  Literal 1\n  Binary %\n    Literal 2\n    Literal 3\n"},
        {"8 % 5 * 2", "Binary *\n  Binary %\n    Literal 8\n    Literal 5\n  Literal 2\n"},
        {"a ? b : c", "Conditional\n  Variable a\n  Variable b\n  Variable c\n"},
        {"a || b ? c : d",
         "Conditional\n  Binary ||\n    Variable a\n    Variable b\n  Variable c\n"
         "  Variable d\n"},
        {"a ? b : c ? d : e",
         "Conditional\n  Variable a\n  Variable b\n  Conditional\n    Variable c\n"
         "    Variable d\n    Variable e\n"},
        {"a ? b ? c : d : e",
         "Conditional\n  Variable a\n  Conditional\n    Variable b\n    Variable c\n"
         "    Variable d\n  Variable e\n"},
        {"x = a ? b : c",
         "Assign x\n  Conditional\n    Variable a\n    Variable b\n    Variable c\n"},
        {"a ? x = 1 : y = 2",
         "Conditional\n  Variable a\n  Assign x\n    Literal 1\n  Assign y\n    Literal 2\n"},
        {"x += 1", "Assign x\n  Binary +\n    Variable x\n    Literal 1\n"},
        {"x %= y * 2", "Assign x\n  Binary %\n    Variable x\n    Binary *\n      Variable y\n"
                       "      Literal 2\n"},
        {"x -= y /= 2", "Assign x\n  Binary -\n    Variable x\n    Assign y\n      Binary /\n"
                        "        Variable y\n        Literal 2\n"},
        {"x *= a ? 2 : 3",
         "Assign x\n  Binary *\n    Variable x\n    Conditional\n      Variable a\n"
         "      Literal 2\n      Literal 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // An object literal cannot start a statement: it would be a block.
        const std::string source =
            c.source.front() == '{' ? "x = " + std::string(c.source) : std::string(c.source);
        std::string tree = dumpExpressionStatement(source);
        if (c.source.front() == '{') {
            tree = tree.substr(tree.find('\n') + 1);
            std::string unindented;
            for (std::size_t start = 0; start < tree.size();) {
                const std::size_t end = tree.find('\n', start);
                unindented += tree.substr(start + 2, end - start - 2) + "\n";
                start = end + 1;
            }
            tree = unindented;
        }
        EXPECT_EQ(tree, c.tree);
    }
}

// Holds one faulty source with its message and the one-based position where the error starts. The
// end of the range is not part of the check.
struct ErrorCase {
    std::string_view source;
    std::string_view message;
    int line;
    int column;
};

void expectParseError(const ErrorCase& c, bool expressionOnly = false) {
    SCOPED_TRACE(c.source);
    try {
        // Both entry points share this helper because they treat leftovers differently: "a b"
        // lacks a separator as a program but has unexpected tokens as a lone expression.
        if (expressionOnly) {
            (void)parseExpression(c.source);
        } else {
            (void)parseSource(c.source);
        }
        ADD_FAILURE() << "no error";
    } catch (const ParseError& error) {
        // Compares the characters of the message, not pointers, because one side is a
        // std::string_view.
        EXPECT_EQ(error.what(), c.message);
        EXPECT_EQ(error.span().startLine, c.line);
        EXPECT_EQ(error.span().startColumn, c.column);
    }
}

TEST(Parser, EveryErrorMessageWithItsLocation) {
    const ErrorCase cases[] = {
        {"{ let x = 1", "Expected '}' after block.", 1, 12},
        {"let 1", "Expected variable name.", 1, 5},
        {"const x", "const variables must be initialized.", 1, 7},
        {"let x = 1 2", "Expected newline or ';' after variable declaration.", 1, 11},
        {"func (", "Expected function name.", 1, 6},
        {"func f x", "Expected '(' after function name.", 1, 8},
        {"func f(1)", "Expected parameter name.", 1, 8},
        {"func f(a b)", "Expected ')' after parameter list.", 1, 10},
        {"func f(a,\nb) {}", "Expected parameter name.", 1, 10},
        {"func f() x", "Expected '{' before function body.", 1, 10},
        {"route \"/\" method 1 {}", "Expected HTTP method after 'method'.", 1, 18},
        {"route \"/\" middleware {}", "Expected middleware name after 'middleware'.", 1, 22},
        {"route \"/\" middleware auth method post {}", "Expected '{' before route body.", 1, 27},
        {"component 1", "Expected component name.", 1, 11},
        {"component Card html", "Expected '{' before component body.", 1, 16},
        {"component Card { x }", "Expected html block inside component.", 1, 18},
        {"component Card { html {} x }", "Expected '}' after component body.", 1, 26},
        {"import \"a\" x", "Expected newline or ';' after import statement.", 1, 12},
        {"if x", "Expected '(' after if.", 1, 4},
        {"if (x {", "Expected ')' after if condition.", 1, 7},
        {"while x", "Expected '(' after while.", 1, 7},
        {"while (x {", "Expected ')' after while condition.", 1, 10},
        {"loop x", "Expected '(' after loop.", 1, 6},
        {"loop (let i = 0)", "Expected ';' after loop initializer.", 1, 16},
        {"loop (;x)", "Expected ';' after loop condition.", 1, 9},
        {"loop (;;x {", "Expected ')' after loop header.", 1, 11},
        {"func f() { return 1 2 }", "Expected newline or ';' after return statement.", 1, 21},
        {"break 1", "Expected newline or ';' after break.", 1, 7},
        {"continue 1", "Expected newline or ';' after continue.", 1, 10},
        {"a b", "Expected newline or ';' after expression.", 1, 3},
        {"if (x) a = 1 else b", "Expected newline or ';' after expression.", 1, 14},
        {"f().b = 1", "Invalid assignment target.", 1, 7},
        {"f()[0] = 1", "Invalid assignment target.", 1, 8},
        {"f() = 1", "Invalid assignment target.", 1, 5},
        {"f(1 2)", "Expected ')' after arguments.", 1, 5},
        {"for (x in xs) print(x)",
         "Expected ')' after arguments: a loop over a collection is written loop (x in xs).", 1, 8},
        {"f(x in xs)", "Expected ')' after arguments.", 1, 5},
        {"i++", "Expected expression: '++' is not an operator; write x += 1.", 1, 3},
        {"i + +1", "Expected expression.", 1, 5},
        {"f(\n1)", "Expected expression.", 1, 3},
        {"a[1 2]", "Expected ']' after index.", 1, 5},
        {"a.if", "Expected property name after '.'.", 1, 3},
        {"(1 2)", "Expected ')' after expression.", 1, 4},
        {"1 +", "Expected expression.", 1, 4},
        {"1 +\n2", "Expected expression.", 1, 4},
        {"[1,]", "Expected expression.", 1, 4},
        {"[1 2]", "Expected ']' after array literal.", 1, 4},
        {"let o = {1: 2}", "Expected object key.", 1, 10},
        {"let o = {a: 1,}", "Expected object key.", 1, 15},
        {"let o = {a:\n1}", "Expected expression.", 1, 12},
        {"let o = {a 1}", "Expected ':' after object key.", 1, 12},
        {"let o = {a: 1 b: 2}", "Expected '}' after object literal.", 1, 15},
        {"let h = html x", "Expected '{' after html.", 1, 14},
        {"let h = html { <p>\n{", "Expected '}' after html block.", 1, 9},
        {"func f() {\n  return 1\n", "Expected '}' after block.", 3, 1},
        {"99999999999999999999", "Integer literal is out of range.", 1, 1},
        {"x = 9223372036854775808", "Integer literal is out of range.", 1, 5},
        {"a ? b", "Expected ':' after the first branch of '?'.", 1, 6},
        {"a ? b c", "Expected ':' after the first branch of '?'.", 1, 7},
        {"a ?\nb : c", "Expected expression.", 1, 4},
        {"a ? b :", "Expected expression.", 1, 8},
        {"? a : b", "Expected expression.", 1, 1},
        {"a ? b : c = 1 = 2", "Invalid assignment target.", 1, 15},
        {"(a ? b : c) = 1", "Invalid assignment target.", 1, 13},
        {"f().b += 1", "Invalid assignment target.", 1, 7},
        {"f()[0] -= 1", "Invalid assignment target.", 1, 8},
        {"f() *= 1", "Invalid assignment target.", 1, 5},
        {"1 %= 2", "Invalid assignment target.", 1, 3},
        {"x += ", "Expected expression.", 1, 6},
        {"let x += 1", "Expected newline or ';' after variable declaration.", 1, 7},
    };
    for (const ErrorCase& c : cases) expectParseError(c);
    expectParseError({"a b", "Unexpected tokens after expression.", 1, 3}, true);
    expectParseError({"", "Expected expression.", 1, 1}, true);
}

// A source must never exhaust the stack, however deeply it nests.
TEST(Parser, DeepNestingIsALocatedError) {
    constexpr int kDepth = 100000;
    // Many of these sources are also unfinished, so the nesting limit has to strike before a
    // missing bracket can be reported. The chains of "+1", "()" and ".b" nest nothing in the text,
    // yet each link puts the tree so far under a new node. They would give a tree 100000 levels
    // deep, too deep for code that walks it recursively, so they count towards the limit as well.
    const std::string sources[] = {
        std::string(kDepth, '('),
        std::string(kDepth, '['),
        std::string(kDepth, '{'),
        std::string(kDepth, '-') + "1",
        std::string(kDepth, '!') + "x",
        [] {
            // The assignment is needed because a brace at the start of a statement would open a
            // block.
            std::string s = "x = ";
            for (int i = 0; i < kDepth; ++i) s += "{a:";
            return s;
        }(),
        [] {
            std::string s = "1";
            for (int i = 0; i < kDepth; ++i) s += "+1";
            return s;
        }(),
        [] {
            std::string s = "f";
            for (int i = 0; i < kDepth; ++i) s += "()";
            return s;
        }(),
        [] {
            std::string s = "a";
            for (int i = 0; i < kDepth; ++i) s += ".b";
            return s;
        }(),
        [] {
            // Assignment nests to the right, so here each further "=a" lies inside the value of
            // the one before it.
            std::string s = "a";
            for (int i = 0; i < kDepth; ++i) s += "=a";
            return s;
        }(),
        [] {
            // Bodies without braces nest too: each if is the whole body of the previous one.
            std::string s;
            for (int i = 0; i < kDepth; ++i) s += "if (1) ";
            return s + "x";
        }(),
    };
    for (const std::string& source : sources) {
        // Shows just the first 12 characters, as the longest source has about 700000.
        SCOPED_TRACE(source.substr(0, 12));
        try {
            (void)parseSource(source);
            ADD_FAILURE() << "no error";
        } catch (const ParseError& error) {
            EXPECT_STREQ(error.what(), "Expressions or blocks are nested too deeply.");
            // The column is left open on purpose of the check: it depends on the exact limit,
            // which may change as long as the two sources below still parse.
            EXPECT_EQ(error.span().startLine, 1);
        }
    }
    // Real code nests far less and parses.
    EXPECT_NO_THROW((void)parseSource(std::string(120, '(') + "1" + std::string(120, ')')));
    // Gives a tree of 300 additions nested to the left. Together with the 120 parentheses above,
    // this sets a lower bound that a change to the nesting limit has to respect.
    std::string chain = "1";
    for (int i = 0; i < 300; ++i) chain += " + 1";
    EXPECT_NO_THROW((void)parseSource(chain));
}

TEST(Parser, EmptyProgramsAndSeparators) {
    // Line breaks, semicolons and comments separate statements but create none, so the program
    // stays empty instead of holding blank nodes.
    for (const std::string_view source : {"", "\n\n", ";;\n;", "// only a comment\n  // another"}) {
        EXPECT_TRUE(parseSource(source)->empty()) << source;
    }
    // The doubled semicolon adds no fifth statement.
    EXPECT_EQ(parseSource("a; b\nc;;d")->size(), 4U);
}

TEST(Parser, RouteClauses) {
    EXPECT_EQ(dumpSource("route \"/a\" method post { }"),
              "Program\n  RouteDecl POST\n    Path\n      Literal /a\n    Body\n      Block\n");
    // Without a method clause the route answers to GET, and the middleware names keep the order in
    // which they were written.
    EXPECT_EQ(dumpSource("route \"/a\" middleware auth, csrf {\n}"),
              "Program\n  RouteDecl GET\n    Path\n      Literal /a\n    Middleware\n      auth\n"
              "      csrf\n    Body\n      Block\n");
    // The path may be any expression, the method may be a name or a string in any mix of cases,
    // and the clauses may stand on lines of their own. Their order is fixed, though: the error
    // table above rejects a method that follows middleware.
    EXPECT_EQ(dumpSource("route \"/u/\" + id\nmethod \"dElEte\"\nmiddleware auth\n{ return 1 }"),
              "Program\n  RouteDecl DELETE\n    Path\n      Binary +\n        Literal /u/\n"
              "        Variable id\n    Middleware\n      auth\n    Body\n      Block\n"
              "        Return\n          Literal 1\n");
}

// `test` begins a test only before a string; elsewhere it is a name.
TEST(Parser, TestDeclarationsAndTestAsAName) {
    const struct {
        std::string_view source, tree;
    } cases[] = {
        {"test \"adds\" { expect(1) }",
         "Program\n  TestDecl adds\n    Body\n      Block\n        ExpressionStmt\n"
         "          Call\n            Variable expect\n            Literal 1\n"},
        {"test \"two lines\"\n{\n}", "Program\n  TestDecl two lines\n    Body\n      Block\n"},
        {"let test = 1\ntest = test + 1",
         "Program\n  LetDecl test\n    Literal 1\n  ExpressionStmt\n    Assign test\n"
         "      Binary +\n        Variable test\n        Literal 1\n"},
        {"test(\"x\")",
         "Program\n  ExpressionStmt\n    Call\n      Variable test\n      Literal x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumpSource(c.source), c.tree) << c.source;
    expectParseError({"test \"x\" 1", "Expected '{' before test body.", 1, 10});
    expectParseError({"test \"x\"", "Expected '{' before test body.", 1, 9});
}

TEST(Parser, ReturnWithoutValue) {
    // A closing brace, a line break and a semicolon each end a return without a value. The parser
    // must check for them before it tries to read an expression.
    for (const std::string_view source :
         {"func f() { return }", "func f() { return\n}", "func f() { return; }"}) {
        EXPECT_EQ(dumpSource(source), "Program\n  FuncDecl f()\n    Block\n      Return\n")
            << source;
    }
}

TEST(Parser, IfElsePlacement) {
    const std::string expected =
        "Program\n  If\n    Condition\n      Variable x\n    Then\n      Block\n"
        "        ExpressionStmt\n          Variable a\n    Else\n      Block\n"
        "        ExpressionStmt\n          Variable b\n";
    EXPECT_EQ(dumpSource("if (x) { a } else { b }"), expected);
    // The line break after the closing brace must not end the if statement, or the else would be
    // left without its if. The tree is the same as with everything on one line.
    EXPECT_EQ(dumpSource("if (x) { a }\nelse { b }"), expected);
    // A branch without braces is a plain statement and needs its own separator before else; the
    // error table has the same source form without one. No Block node appears in this case.
    EXPECT_EQ(dumpSource("if (x) a; else b"),
              "Program\n  If\n    Condition\n      Variable x\n    Then\n      ExpressionStmt\n"
              "        Variable a\n    Else\n      ExpressionStmt\n        Variable b\n");
}

TEST(Parser, LoopHeaders) {
    // The initializer is a statement and gets an ExpressionStmt node, while the increment is a
    // bare expression and sits directly under its label.
    EXPECT_EQ(dumpSource("loop (i = 0; i < 3; i = i + 1) x"),
              "Program\n  Loop\n    Initializer\n      ExpressionStmt\n        Assign i\n"
              "          Literal 0\n    Condition\n      Binary <\n        Variable i\n"
              "        Literal 3\n    Increment\n      Assign i\n        Binary +\n"
              "          Variable i\n          Literal 1\n    Body\n      ExpressionStmt\n"
              "        Variable x\n");
    // Header parts that are left out have no line in the dump, so an endless loop shows nothing
    // but its body.
    EXPECT_EQ(dumpSource("loop (;;) { break }"),
              "Program\n  Loop\n    Body\n      Block\n        Break\n");
    EXPECT_EQ(dumpSource("loop (const i = 1;;) { continue }"),
              "Program\n  Loop\n    Initializer\n      ConstDecl i\n        Literal 1\n    Body\n"
              "      Block\n        Continue\n");
}

TEST(Parser, HtmlBlocksKeepTheirTextExactly) {
    const std::string source =
        "let page = html {\n  <div class=\"x\">{{ user.name }} {{ {a: 1} }}</div>\n}\nlet y = 1";
    EXPECT_EQ(dumpSource(source),
              "Program\n  LetDecl page\n    Html\n      \n  <div class=\"x\">{{ user.name }} "
              "{{ {a: 1} }}</div>\n\n  LetDecl y\n    Literal 1\n");
    EXPECT_EQ(dumpSource("let p = html { <p>it's {% if x %}100%{% end %}</p> }"),
              "Program\n  LetDecl p\n    Html\n       <p>it's {% if x %}100%{% end %}</p> \n");

    const Program crlf =
        parseSource("component Card {\r\n  html {\r\n    <b>{{ title }}</b>\r\n  }\r\n}\r\n");
    const auto& component = dynamic_cast<const ComponentDeclStmt&>(*crlf->front());
    EXPECT_EQ(component.html, "\n    <b>{{ title }}</b>\n  ");
    EXPECT_EQ(component.name.lexeme, "Card");
}

TEST(Parser, NodeSpans) {
    const Program program = parseSource("let total = a + f(1)\nroute \"/x\" {\n  return total\n}");
    // Stops the test before the indexing below could reach past the end.
    ASSERT_EQ(program->size(), 2U);
    const auto& decl = dynamic_cast<const VarDeclStmt&>(*(*program)[0]);
    // Spans end just past the last character: the declaration fills offsets 0 to 19, so its end is
    // offset 20, column 21. The line break at 20 belongs to neither statement, and the route
    // starts at 21.
    EXPECT_EQ(decl.span, (SourceSpan{0, 1, 1, 20, 1, 21}));
    const auto& sum = dynamic_cast<const BinaryExpr&>(*decl.initializer);
    EXPECT_EQ(sum.span, (SourceSpan{12, 1, 13, 20, 1, 21}));
    const auto& call = dynamic_cast<const CallExpr&>(*sum.right);
    EXPECT_EQ(call.span, (SourceSpan{16, 1, 17, 20, 1, 21}));
    // The call keeps its closing parenthesis, the place that the interpreter's call errors point
    // to.
    EXPECT_EQ(call.paren.lexeme, ")");
    const auto& route = dynamic_cast<const RouteDeclStmt&>(*(*program)[1]);
    EXPECT_EQ(route.span, (SourceSpan{21, 2, 1, 50, 4, 2}));
    // The body's span starts at its opening brace, offset 32, and ends together with the route at
    // 50.
    EXPECT_EQ(route.body->span, (SourceSpan{32, 2, 12, 50, 4, 2}));

    const ExprPtr index = parseExpression("items[0]");
    // The span of an index node starts at the bracket, offset 5, and leaves out the indexed value,
    // so index errors point at the bracket. Property access below is different and covers the
    // whole text from "user" on.
    EXPECT_EQ(index->span, (SourceSpan{5, 1, 6, 8, 1, 9}));
    const ExprPtr get = parseExpression("user.name");
    EXPECT_EQ(get->span, (SourceSpan{0, 1, 1, 9, 1, 10}));
}

// The whole text is lexed before any statement is parsed, so a lexical error
// anywhere wins over a parse error earlier in the text.
TEST(Parser, LexicalErrorAnywhereWinsOverAParseError) {
    for (const bool streaming : {true, false}) {
        Lexer lexer("let = 1\nlet ok = 2\nlet bad = #");
        try {
            // Both ways of feeding the parser have to report the same error. With a token list the
            // scan happens before the parser even exists.
            if (streaming) {
                (void)Parser(lexer).parseProgram();
            } else {
                (void)Parser(lexer.scanTokens(), lexer.source()).parseProgram();
            }
            ADD_FAILURE() << "no error";
        } catch (const LexError& error) {
            EXPECT_STREQ(error.what(), "Unexpected character '#'.");
            EXPECT_EQ(error.span().startLine, 3);
        }
    }
}

TEST(Parser, TokenListAndStreamingGiveTheSameTree) {
    const std::string source = "import \"lib.hvx\"\nfunc f(a, b) { return a * (b - 1) }\n"
                               "route \"/p/:id\" method put middleware auth { let x = html { <i>{{ "
                               "id }}</i> }; return x }\n";
    Lexer lexer(source);
    const Program streamed = Parser(lexer).parseProgram();
    // Scanning again works because scanTokens starts over each time. The parser gets the lexer's
    // own source, with uniform line endings, because token offsets count in that text; the raw
    // input could be shifted against them.
    const Program listed = Parser(lexer.scanTokens(), lexer.source()).parseProgram();
    EXPECT_EQ(dumpProgram(*streamed), dumpProgram(*listed));
    // An empty token list, without even an end token, must still give an empty program.
    EXPECT_EQ(dumpProgram(*Parser({}, "").parseProgram()), "Program\n");
}

TEST(Parser, ConstDeclarationKeepsItsInitializer) {
    const Program program = parseSource("const x = 1");
    const auto& decl = dynamic_cast<const VarDeclStmt&>(*program->front());
    EXPECT_TRUE(decl.isConst);
    // The dump shows the initializer as text; here the node itself must hold it, since the
    // interpreter needs it to set the constant.
    EXPECT_NE(decl.initializer, nullptr);
}

TEST(Parser, ExpressionOnlyAllowsSurroundingSeparators) {
    // Line breaks and semicolons around the expression are skipped, while a second expression
    // after it is an error, as the error table shows.
    EXPECT_EQ(dynamic_cast<const VariableExpr&>(*parseExpression("\n name ;")).name.lexeme, "name");
}

} // namespace
} // namespace halvix
