#include "runtime/builtins.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

using test::expectPrograms;
using test::Script;

// len counts the bytes of a string, so the two-byte accented letter makes the first word 6 long.
// append leaves its argument as it was and returns a longer array. A call's error points at its
// closing parenthesis, which len(true) has in column 9, while the redefinition of len points at
// the name in column 7.
TEST(Builtins, PrintLenAppend) {
    expectPrograms({
        {"print()", "\n"},
        {"func none() { }\nprint(\"a\", 1, true, none(), [1, \"b\"])", "a 1 true nil [1, b]\n"},
        {"print(len(\"h\xc3\xa9llo\"), len([1, 2]), len({a: 1}), len(\"\"))", "6 2 1 0\n"},
        {"len(true)", "1:9 len() expects a string, array, or object."},
        {"len(1, 2)", "1:9 Expected 1 argument(s) but got 2."},
        {"let a = [1]\nlet b = append(a, 2)\nprint(a, b)", "[1] [1, 2]\n"},
        {"let inner = [0]\nlet b = append([inner], 1)\ninner[0]\nprint(b[0] == inner)", "true\n"},
        {"append(false, 1)", "1:16 append() expects an array as its first argument."},
        {"const len = 1", "1:7 Variable 'len' is already defined in this scope."},
    });
}

// escape replaces the characters &, <, >, " and ' and leaves the UTF-8 bytes of other text alone.
// Values that are not strings are escaped in their text form, as the array row shows.
TEST(Builtins, EscapeAndRaw) {
    expectPrograms({
        {"print(escape(\"<a href='x' title=\\\"y\\\">Tom & Jerry</a>\"))",
         "&lt;a href=&#39;x&#39; title=&quot;y&quot;&gt;Tom &amp; Jerry&lt;/a&gt;\n"},
        {"print(escape(\"caf\xc3\xa9 \xe2\x9c\x93\"))", "caf\xc3\xa9 \xe2\x9c\x93\n"},
        {"func none() { }\nprint(escape(none()), escape(42), escape(true))", "nil 42 true\n"},
        {"print(escape([\"<b>\", 1]))", "[&lt;b&gt;, 1]\n"},
        {"print(raw(\"<b>bold</b>\"), raw(7))", "<b>bold</b> 7\n"},
        // Markup is a string like any other.
        {"print(raw(\"<b>\") == \"<b>\", len(raw(\"<b>\")))", "true 3\n"},
        {"escape()", "1:8 Expected 1 argument(s) but got 0."},
        {"raw(1, 2)", "1:9 Expected 1 argument(s) but got 2."},
    });
    // Markup prints and compares like a plain string, so the mark has to be asked of the Value
    // itself. Joining markup to a plain string gives an unmarked string.
    Script script;
    EXPECT_TRUE(script.eval("raw(\"<b>\")").isMarkup());
    EXPECT_TRUE(script.eval("escape(\"<b>\")").isMarkup());
    EXPECT_FALSE(script.eval("raw(\"<b>\") + \"x\"").isMarkup());
    EXPECT_FALSE(script.eval("\"<b>\"").isMarkup());
}

TEST(Builtins, Input) {
    Script script;
    // Two lines, the second without a line end, serve three calls. The third finds the input used
    // up and gets an empty string, hence the length 0. The prompt goes to the output with no line
    // break after it.
    script.setInput("first line\nsecond");
    EXPECT_EQ(script.report("print(input(\"Name: \"))\nprint(input())\nprint(len(input()))"),
              "Name: first line\nsecond\n0\n");
    EXPECT_EQ(script.report("input(1, 2)"), "1:11 input() accepts zero or one argument.");
}

TEST(Builtins, View) {
    expectPrograms({
        {"view()", "1:6 view() accepts one or two arguments."},
        {"view(\"a\", {}, 3)", "1:16 view() accepts one or two arguments."},
        {"view(1)", "1:7 view() template path must be a string."},
        {"view(\"home.hvx\")", "1:16 Template renderer is not configured."},
    });
    Script script;
    // This renderer only joins the path and the text of the data, so the output shows what view
    // passes on. A call without data hands over an empty object.
    script.interpreter().setTemplateRenderer(
        [](Interpreter&, const std::string& path, const Value& data, const SourceSpan&) {
            return path + " with " + data.toString();
        });
    EXPECT_EQ(script.report("print(view(\"home.hvx\"))\nprint(view(\"p\", {a: 1}))"),
              "home.hvx with {}\np with {a: 1}\n");
}

TEST(Builtins, HashVerifyAndCsrf) {
    // The length 117 is 20 for the prefix halvix$sha256$12000$, 32 for the salt, 1 for the
    // separator and 64 for the digest. The last row expects no line and column, only the text of
    // the failed number conversion.
    expectPrograms({
        {"let h = hash(\"pw\")\nprint(verify(\"pw\", h), verify(\"pw \", h), len(h))",
         "true false 117\n"},
        {"hash(1)", "1:7 hash() expects a password string."},
        {"verify(\"pw\", 1)", "1:15 verify() expects a password string and a hash string."},
        {"verify(\"pw\", \"halvix$sha256$x$s$d\")", "stoul"},
    });
}

TEST(Builtins, ResponseObjects) {
    Script script;
    EXPECT_EQ(script.eval("json({zeta: 1, alpha: {y: 2, x: 3}})").asObject()->at("body").asString(),
              "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": 2,\n    \"x\": 3\n  }\n}\n");
    const Value json = script.eval("json({a: 1})");
    const Object& response = *json.asObject();
    EXPECT_EQ(response.size(), 6U);
    EXPECT_TRUE(response.at("__halvix_response").asBool());
    EXPECT_EQ(response.at("status_code").asInteger(), 200);
    EXPECT_EQ(response.at("reason_phrase").asString(), "OK");
    EXPECT_EQ(response.at("content_type").asString(), "application/json; charset=utf-8");
    EXPECT_EQ(response.at("body").asString(), "{\n  \"a\": 1\n}\n");
    EXPECT_TRUE(response.at("headers").asObject()->empty());

    const Value redirect = script.eval("redirect(\"/login\")");
    EXPECT_EQ(redirect.asObject()->at("status_code").asInteger(), 302);
    EXPECT_EQ(redirect.asObject()->at("reason_phrase").asString(), "Found");
    EXPECT_EQ(redirect.asObject()->at("headers").toString(), "{Location: /login}");
    EXPECT_EQ(redirect.asObject()->at("body").asString(), "<p>Redirecting to /login...</p>");
    // The target is text in the page, never markup.
    EXPECT_EQ(script.eval("redirect(\"/x?a=<b>&c='\\\"\")").asObject()->at("body").asString(),
              "<p>Redirecting to /x?a=&lt;b&gt;&amp;c=&#39;&quot;...</p>");

    const struct {
        std::string_view call;
        std::string_view reason;
        std::string_view contentType;
    } statuses[] = {
        {"status(404, \"gone\")", "Not Found", "text/html; charset=utf-8"},
        {"status(299, [1])", "", "text/html; charset=utf-8"},
        {"status(405, 1)", "Method Not Allowed", "text/html; charset=utf-8"},
        {"status(201, false, \"text/plain\")", "Created", "text/plain"},
        {"status(304, \"kept\")", "Not Modified", "text/html; charset=utf-8"},
        {"status(599, 1)", "", "text/html; charset=utf-8"},
    };
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.call);
        const Value made = script.eval(c.call);
        const Object& members = *made.asObject();
        EXPECT_EQ(members.at("reason_phrase").asString(), c.reason);
        EXPECT_EQ(members.at("content_type").asString(), c.contentType);
    }
    EXPECT_EQ(script.eval("status(299, [1])").asObject()->at("body").toString(), "[1]");

    expectPrograms({
        {"json(print)", "1:11 Cannot serialize value of type 'callable' to JSON."},
        {"json([1, {f: len}])", "1:19 Cannot serialize value of type 'callable' to JSON."},
        {"redirect(1)", "1:11 redirect() expects a target path string."},
        {"let r = json({id: 7}, 201)\nprint(r.status_code, r.reason_phrase, r.content_type)",
         "201 Created application/json; charset=utf-8\n"},
        {"print(json([], 422).reason_phrase, json([], 204).body)", "Unprocessable Content []\n\n"},
        {"json()", "1:6 json() expects a value and an optional status code."},
        {"json(1, 201, 3)", "1:15 json() expects a value and an optional status code."},
        {"json(1, \"201\")", "1:14 json() expects an integer status code."},
        {"json(1, 101)", "1:12 A route cannot answer with status 101; informational statuses "
                         "belong to the server."},
        {"json(1, 600)", "1:12 A route cannot answer with status 600; status codes run from 100 "
                         "to 599."},
        {"status(404)", "1:11 status() expects a status code, body, and optional content type."},
        {"status(1, 2, 3, 4)",
         "1:18 status() expects a status code, body, and optional content type."},
        {"status(\"404\", 1)", "1:16 status() expects an integer status code."},
        {"status(404, 1, 2)", "1:17 status() optional content type must be a string."},
        {"status(101, \"\")",
         "1:15 A route cannot answer with status 101; informational statuses belong to the "
         "server."},
        {"status(100, 1, \"text/plain\")",
         "1:28 A route cannot answer with status 100; informational statuses belong to the "
         "server."},
        {"status(-1, 1)", "1:13 A route cannot answer with status -1; status codes run from 100 "
                          "to 599."},
        {"status(600, 1)", "1:14 A route cannot answer with status 600; status codes run from "
                           "100 to 599."},
        // The whole integer is the code, not its low 32 bits (which are 200).
        {"status(4294967496, 1)", "1:21 A route cannot answer with status 4294967496; status "
                                  "codes run from 100 to 599."},
    });
}

} // namespace
} // namespace halvix
