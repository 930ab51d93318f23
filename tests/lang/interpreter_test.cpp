#include "lang/compiler.hpp"
#include "lang/lexer.hpp"
#include "lang/limits.hpp"
#include "lang/parser.hpp"
#include "lang/value_copier.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace halvix {
namespace {

using test::errorOf;
using test::Script;

struct Case {
    std::string_view source;
    std::string_view expected; // text form of the value, or "line:column message"
};

// Evaluates each expression in the script and compares the value's text
// form, or the located error.
void expectValues(Script& script, std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::string text;
        const std::string error = errorOf([&] { text = script.eval(c.source).toString(); });
        EXPECT_EQ(error == "no error" ? text : error, c.expected);
    }
}

// Evaluates each expression after a small prelude and compares the value's
// text form, or the located error.
TEST(Interpreter, Expressions) {
    const Case cases[] = {
        {"1 + 2", "3"},
        {"\"a\" + 1", "a1"},
        {"1 + \"a\"", "1a"},
        {"\"a\" + nothing", "anil"},
        {"[1, \"b\"] + \"!\"", "[1, b]!"},
        {"true + 1", "1:6 Operator '+' expects numbers or at least one string operand."},
        {"nothing + nothing", "1:9 Operator '+' expects numbers or at least one string operand."},
        {"7 / 2", "3"},
        {"-7 / 2", "-3"},
        {"\"a\" / 0", "1:5 Division by zero."},
        {"\"a\" / 2", "1:5 Left operand of '/' must be an integer, got string."},
        {"4 / \"b\"", "1:3 Right operand of '/' must be an integer, got string."},
        {"10 - 3 * 2", "4"},
        {"\"a\" - 1", "1:5 Left operand of '-' must be an integer, got string."},
        {"1 * true", "1:3 Right operand of '*' must be an integer, got boolean."},
        {"9223372036854775807 + 1", "-9223372036854775808"},
        {"-9223372036854775807 - 2", "9223372036854775807"},
        {"4611686018427387904 * 2", "-9223372036854775808"},
        {"(-9223372036854775807 - 1) / -1", "-9223372036854775808"},
        {"-(-9223372036854775807 - 1)", "-9223372036854775808"},
        {"-\"a\"", "1:1 Unary '-' must be an integer, got string."},
        {"!0", "true"},
        {"![1]", "false"},
        {"1 < 2", "true"},
        {"2 <= 2", "true"},
        {"1 > 2", "false"},
        {"3 >= 4", "false"},
        {"\"a\" < 1", "1:5 Left operand of '<' must be an integer, got string."},
        {"1 >= nothing", "1:3 Right operand of '>=' must be an integer, got nil."},
        {"1 == \"1\"", "false"},
        {"[1, [2]] == [1, [2]]", "true"},
        {"nothing == nothing", "true"},
        {"nothing != false", "true"},
        {"0 && boom()", "false"},
        {"1 || boom()", "true"},
        {"1 && 2", "true"},
        {"0 || \"\"", "false"},
        {"[1, 2, 3][2]", "3"},
        {"[1, 2, 3][3]", "1:10 Array index out of range."},
        {"[1, 2, 3][-1]", "1:10 Array index out of range."},
        {"[1][\"0\"]", "1:4 Array index must be an integer, got string."},
        {"\"abc\"[1]", "b"},
        {"\"abc\"[3]", "1:6 String index out of range."},
        {"{a: 1}[\"a\"]", "1"},
        {"{a: 1}[1]", "1:7 Object index must be a string."},
        {"{a: 1}[\"b\"]", "1:7 Object has no key 'b'."},
        {"5[0]", "1:2 Indexing requires an array, string, or object."},
        {"{a: {b: 2}}.a.b", "2"},
        {"{a: 1}.b", "1:8 Object has no property 'b'."},
        {"[1].size", "1:5 Property access requires an object, got array."},
        {"{a: 1, a: 2}.a", "2"},
        {"5()", "1:3 Function call requires a callable value, got integer."},
        {"pair(1, 2, 3)", "1:13 Expected 2 argument(s) but got 3."},
        {"pair(1)", "1:7 Expected 2 argument(s) but got 1."},
        {"pair(1, 2)", "[1, 2]"},
        {"html { <p>x</p> }", "1:1 Inline template renderer is not configured."},
        {"missing", "1:1 Undefined variable 'missing'."},
        {"{method: method}.method()", "GET?"},
        {"make() == make()", "false"},
        {"made == made", "true"},
        {"pair == pair", "true"},
        {"7 % 3", "1"},
        {"-7 % 3", "-1"},
        {"7 % -3", "1"},
        {"-7 % -3", "-1"},
        {"0 % 5", "0"},
        {"(-9223372036854775807 - 1) % -1", "0"},
        {"9223372036854775807 % -1", "0"},
        {"2 + 7 % 4 * 3", "11"},
        {"7 % 0", "1:3 Division by zero."},
        {"\"a\" % 0", "1:5 Division by zero."},
        {"\"a\" % 2", "1:5 Left operand of '%' must be an integer, got string."},
        {"4 % nothing", "1:3 Right operand of '%' must be an integer, got nil."},
        {"1 ? \"yes\" : \"no\"", "yes"},
        {"\"\" ? \"yes\" : \"no\"", "no"},
        {"nothing ? 1 : 2", "2"},
        {"true ? 1 : boom()", "1"},
        {"false ? boom() : 2", "2"},
        {"0 ? 1 : 0 ? 2 : 3", "3"},
        {"1 || 0 ? \"or\" : \"not\"", "or"},
        {"true ? missing : 1", "1:8 Undefined variable 'missing'."},
        {"nil", "nil"},
        {"null", "nil"},
        {"nil == nothing", "true"},
        {"null == nil", "true"},
        {"[nil, null]", "[nil, nil]"},
        {"{a: null}.a == nil", "true"},
        {"nil()", "1:5 Function call requires a callable value, got nil."},
        {"nil + 1", "1:5 Operator '+' expects numbers or at least one string operand."},
        {"\"a\" < \"b\"", "true"},
        {"\"b\" < \"a\"", "false"},
        {"\"ab\" < \"abc\"", "true"},
        {"\"B\" < \"a\"", "true"},
        {"\"\xC3\xA9\" > \"z\"", "true"},
        {"\"a\" <= \"a\"", "true"},
        {"\"a\" >= \"b\"", "false"},
        {"\"abc\" > \"abd\"", "false"},
        {"\"a\" < 1", "1:5 Left operand of '<' must be an integer, got string."},
        {"1 > \"a\"", "1:3 Right operand of '>' must be an integer, got string."},
        {"[1] <= [2]", "1:5 Left operand of '<=' must be an integer, got array."},
    };
    Script script;
    script.run("let nothing\n"
               "func boom() { return missing }\n"
               "func pair(a, b) { return [a, b] }\n"
               "func method() { return \"GET?\" }\n"
               "func make() { func made() { }\n return made }\nconst made = make()\n");
    expectValues(script, cases);
}

// Numbers with a fraction beside integers: mixed arithmetic gives a float,
// integers keep their own arithmetic, and comparisons go by exact value.
TEST(Interpreter, Floats) {
    const Case cases[] = {
        {"12.99", "12.99"},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"7 / 2.0", "3.5"},
        {"7 / 2", "3"},
        {"-7.5 / 2", "-3.75"},
        {"2.0 * 3", "6.0"},
        {"1e3", "1000.0"},
        {"2.5E-4", "0.00025"},
        {"1e16 + 1", "1e+16"},
        {"1e21", "1e+21"},
        {"-0.5", "-0.5"},
        {"-(1.5)", "-1.5"},
        {"1 - 0.25", "0.75"},
        {"1.0 / 0", "inf"},
        {"-1 / 0.0", "-inf"},
        {"0.0 / 0", "nan"},
        {"1 / 0", "1:3 Division by zero."},
        {"7.5 % 2", "1.5"},
        {"-7.5 % 2", "-1.5"},
        {"7 % 2.5", "2.0"},
        {"1.5 % 0", "nan"},
        {"7 % 0", "1:3 Division by zero."},
        {"\"a\" % 2.0", "1:5 Left operand of '%' must be a number, got string."},
        {"\"a\" / \"b\"", "1:5 Right operand of '/' must be an integer, got string."},
        {"9223372036854775807 + 1", "-9223372036854775808"},
        {"1 == 1.0", "true"},
        {"1.0 != 1", "false"},
        {"[1, 2.5] == [1.0, 2.5]", "true"},
        {"{a: 2} == {a: 2.0}", "true"},
        {"0.1 + 0.2 == 0.3", "false"},
        {"1 < 1.5", "true"},
        {"2 >= 2.0", "true"},
        {"9007199254740993 > 9007199254740992.0", "true"},
        {"9007199254740993 == 9007199254740992.0", "false"},
        {"9223372036854775807 < 9223372036854775808.0", "true"},
        {"-9223372036854775807 - 1 == -9223372036854775808.0", "true"},
        {"(0.0 / 0) == (0.0 / 0)", "false"},
        {"(0.0 / 0) < 1", "false"},
        {"\"p=\" + 2.0", "p=2.0"},
        {"[0.5, {x: 1.25}]", "[0.5, {x: 1.25}]"},
        {"!0.0", "true"},
        {"!0.5", "false"},
        {"0.0 || 2.5", "true"},
        {"1.5 - \"a\"", "1:5 Right operand of '-' must be a number, got string."},
        {"\"a\" < 1.5", "1:5 Left operand of '<' must be a number, got string."},
        {"true * 2.0", "1:6 Left operand of '*' must be a number, got boolean."},
        {"1.5 + [1]", "1:5 Operator '+' expects numbers or at least one string operand."},
        {"[1, 2][1.0]", "1:7 Array index must be an integer, got float."},
        {"\"ab\"[0.0]", "1:5 String index must be an integer, got float."},
        {"x.1", "1:3 Expected property name after '.'."},
        {"1.e3", "1:3 Property access requires an object, got integer."},
        {"1e999", "1:1 Float literal is out of range."},
    };
    Script script;
    script.run("let x = 1\n");
    expectValues(script, cases);
}

// Runs each program in a fresh interpreter and compares what it emitted, or
// the located error.
TEST(Interpreter, Programs) {
    test::expectPrograms({
        {"let x = 1\nfunc f() { return x }\nx = 2\nprint(f())", "2\n"},
        {"func a() { print(\"a\"); return 1 }\nfunc b() { print(\"b\"); return 2 }\nprint(a() + "
         "b())",
         "a\nb\n3\n"},
        {"func f() { print(\"callee\"); return print }\nfunc arg() { print(\"arg\"); return 1 "
         "}\nf()(arg())",
         "callee\narg\n1\n"},
        {"func o() { print(\"object\"); return [7] }\nfunc i() { print(\"index\"); return 0 "
         "}\nprint(o()[i()])",
         "object\nindex\n7\n"},
        {"let a = 1\nlet b = 2\na = b = 3\nprint(a + b)", "6\n"},
        // Operands are read left to right, each when its turn comes.
        {"let x = 2\nprint(x + (x = 5))\nprint((x = 1) + x)", "7\n2\n"},
        {"let i = 0\nwhile (i < 5) { i = i + 1\n if (i == 2) continue\n if (i == 4) break\n "
         "print(i) }",
         "1\n3\n"},
        {"loop (i = 0; i < 3; i = i + 1) print(i)\nprint(i)",
         "0\n1\n2\n2:7 Undefined variable 'i'."},
        {"let i = 10\nloop (i = 0; i < 2; i = i + 1) { }\nprint(i)", "2\n"},
        {"loop (let i = 0; i < 4; i = i + 1) { if (i == 1) continue\n if (i == 3) break\n print(i) "
         "}",
         "0\n2\n"},
        {"let n = 0\nloop (;;) { n = n + 1\n if (n > 2) break }\nprint(n)", "3\n"},
        {"func stop() { break }\nloop (let i = 0; i < 9; i = i + 1) { print(i)\n if (i == 1) "
         "stop() "
         "}",
         "0\n1\n"},
        {"func skip() { continue }\nlet i = 0\nwhile (i < 3) { i = i + 1\n skip()\n print(i) }",
         ""},
        {"func stop() { break }\nstop()", "1:15 break may only be used inside a loop."},
        {"continue", "1:1 continue may only be used inside a loop."},
        {"print(1)\nreturn 2\nprint(3)",
         "1\n2:1 return may only be used inside a function or route."},
        {"func f() { loop (;;) { return 5 } }\nprint(f())", "5\n"},
        {"func f() { let i = 0\n while (true) { i = i + 1\n if (i == 3) return i } }\nprint(f())",
         "3\n"},
        {"func f() { }\nprint(f())", "nil\n"},
        {"func f(a, a) { }\nf(1, 2)", "1:11 Variable 'a' is already defined in this scope."},
        {"func f(a) { let a = 2 }\nf(1)", "1:17 Variable 'a' is already defined in this scope."},
        {"func f(a) { { let a = 2\n print(a) }\n print(a) }\nf(1)", "2\n1\n"},
        {"const k = 1\nfunc f() { k = 2 }\nf()", "2:12 Cannot reassign constant 'k'."},
        {"func f() { }\nf = 1", "2:1 Cannot reassign constant 'f'."},
        {"let x = 1\nlet x = 2", "2:5 Variable 'x' is already defined in this scope."},
        {"if (0) print(\"then\"); else print(\"else\")", "else\n"},
        {"if (\"\") { print(1) }\nprint(2)", "2\n"},
        {"import \"x.hvx\"", "1:1 Import loader is not configured."},
        {"let f = 5\nf()", "2:3 Function call requires a callable value, got integer."},
        // The object of a .method() call is evaluated once, request or not.
        {"func o() { print(\"once\"); return {method: print} }\no().method(1)", "once\n1\n"},
        {"{ let inner = 1 }\nprint(inner)", "2:7 Undefined variable 'inner'."},
        {"func outer() { func inner() { return \"in\" }\n return inner }\nprint(outer()())",
         "in\n"},
        {"func counter() { let n = 0\n func next() { n = n + 1\n return n }\n return next }\n"
         "const c = counter()\nc()\nprint(c())",
         "2\n"},
    });
}

// nil and null stay names: a program that binds them sees its own value.
// Compound assignment is assignment of the plain operator's result.
TEST(Interpreter, NilNamesAndCompoundAssignment) {
    test::expectPrograms({
        {"let nil = 5\nprint(nil, null)", "5 nil\n"},
        {"func null() { return \"mine\" }\nprint(null(), nil)", "mine nil\n"},
        {"func f(nil) { return nil }\nprint(f(3), nil)", "3 nil\n"},
        {"func f() { let null = 1\n return null }\nprint(f(), null)", "1 nil\n"},
        {"const nil = 0\nprint(nil == 0)", "true\n"},
        {"nil = 1", "1:1 Undefined variable 'nil'."},
        {"let x = 10\nx += 5\nx -= 3\nx *= 2\nx /= 5\nx %= 3\nprint(x)", "1\n"},
        {"let s = \"a\"\ns += 1\ns += [true]\nprint(s)", "a1[true]\n"},
        {"let a = 1\nlet b = 2\na += b += 3\nprint(a, b)", "6 5\n"},
        {"let x = 1\nprint(x += 1, x)", "2 2\n"},
        // The variable is read before the right side runs, as for x = x + v.
        {"let x = 2\nx += (x = 10)\nprint(x)", "12\n"},
        {"let n = (-9223372036854775807 - 1)\nn %= -1\nprint(n)", "0\n"},
        {"let big = 9223372036854775807\nbig += 1\nprint(big)", "-9223372036854775808\n"},
        {"func f() { let i = 0\n loop (; i < 5; i += 2) { }\n return i }\nprint(f())", "6\n"},
        {"y += 1", "1:1 Undefined variable 'y'."},
        // Unlike `i = 0`, a compound loop initializer never declares its variable.
        {"loop (j += 1; j < 3; j += 1) { }", "1:7 Undefined variable 'j'."},
        {"let j = 0\nloop (j += 1; j < 3; j += 1) print(j)\nprint(j)", "1\n2\n3\n"},
        {"const k = 1\nk += 1", "2:1 Cannot reassign constant 'k'."},
        {"func f() { }\nf += 1", "2:3 Operator '+' expects numbers or at least one string "
                                 "operand."},
        {"let x = 1\nx /= 0", "2:3 Division by zero."},
        {"let x = 1\nx %= 0", "2:3 Division by zero."},
        {"let x = true\nx -= 1", "2:3 Left operand of '-' must be an integer, got boolean."},
        {"let x = 3\nx *= \"a\"", "2:3 Right operand of '*' must be an integer, got string."},
    });
}

TEST(Interpreter, NativeWithoutArityTakesAnyNumberOfArguments) {
    Script script;
    // Passing std::nullopt for the arity switches off the check of the argument count, so the same
    // native accepts no arguments as well as three.
    script.interpreter().defineNative(
        "count", std::nullopt,
        [](Interpreter&, const std::vector<Value>& arguments, const SourceSpan&) {
            // Script integers are signed 64-bit values, so the unsigned size is converted first.
            return Value(static_cast<std::int64_t>(arguments.size()));
        });
    EXPECT_EQ(script.eval("count()").toString(), "0");
    EXPECT_EQ(script.eval("count(1, [2], \"3\")").toString(), "3");
    // Naming the native without calling it gives the function value itself.
    EXPECT_EQ(script.eval("count").toString(), "<native count>");
    EXPECT_EQ(errorOf([&] { script.run("count = 1"); }), "1:1 Cannot reassign constant 'count'.");
}

// A host's method of the objects it marks comes before their members in a
// call, and only there; its arguments are refused unevaluated.
TEST(Interpreter, MarkedMethodsAnswerCallsOnMarkedObjects) {
    const Case cases[] = {
        {"{__mark: true, a: 1}.size()", "2"},
        {"{__mark: true, size: nine}.size()", "2"},
        {"{__mark: true, size: 5}.size", "5"},
        {"{__mark: false, size: nine}.size()", "9"},
        {"{__mark: 1, size: nine}.size()", "9"},
        {"{size: nine}.size()", "9"},
        {"{__mark: true, size: nine}.other()", "1:28 Object has no property 'other'."},
        {"{__mark: true}.size(missing)", "1:28 size() takes nothing."},
    };
    Script script;
    script.interpreter().defineMarkedMethod(
        {"__mark", "size", "size() takes nothing.", [](const Object& members, const SourceSpan&) {
             return Value(static_cast<std::int64_t>(members.size()));
         }});
    script.run("func nine() { return 9 }");
    expectValues(script, cases);
}

TEST(Interpreter, ImportsGoThroughTheHook) {
    Script script;
    std::vector<std::string> imported;
    // The hook captures the list by reference, so the list has to live as long as the script may
    // import.
    script.interpreter().setImportLoader([&](const std::string& path, const SourceSpan& span) {
        imported.push_back(path + "@" + std::to_string(span.startLine));
    });
    script.run("\nimport \"lib/\" + \"util.hvx\"");
    EXPECT_EQ(imported, std::vector<std::string>{"lib/util.hvx@2"});
    // A path of the wrong type is reported at the path expression, column 8, rather than at the
    // import keyword.
    EXPECT_EQ(errorOf([&] { script.run("import 5"); }),
              "1:8 Import path must evaluate to a string.");
}

TEST(Interpreter, HooksRenderTemplates) {
    Script script;
    // Called straight from C++ there is no script position to report, and the error still carries
    // a location, 1:1.
    EXPECT_EQ(errorOf([&] { (void)script.interpreter().renderTemplate("home", Value(), {}); }),
              "1:1 Template renderer is not configured.");
    // Inline html has its own hook, apart from the one for named templates. It receives the raw
    // text between the braces: x is defined nowhere, yet the script runs, because the interpreter
    // leaves {{ x }} to the renderer.
    script.interpreter().setInlineTemplateRenderer(
        [](Interpreter&, const std::string& source, const SourceSpan&) {
            return "[" + source + "]";
        });
    script.run("print(html {<b>{{ x }}</b>})");
    EXPECT_EQ(script.takeOutput(), "[<b>{{ x }}</b>]\n");
}

TEST(Interpreter, FailedBlockLeavesTheScopeAsItWas) {
    Script script;
    // Kept as a pointer so that the checks below compare identity: an equal but different scope
    // would not do.
    const EnvironmentPtr globals = script.interpreter().globals();
    EXPECT_NE(errorOf([&] { script.run("{ let a = 1\n missing() }"); }), "no error");
    EXPECT_EQ(script.interpreter().currentEnvironment(), globals);
    // Here the error leaves two nested scopes at once, that of the loop variable and that of the
    // body block. Both have to be undone.
    EXPECT_NE(errorOf([&] { script.run("loop (let i = 0; i < 2; i = i + 1) { missing() }"); }),
              "no error");
    EXPECT_EQ(script.interpreter().currentEnvironment(), globals);
    script.run("print(\"still usable\")");
    EXPECT_EQ(script.takeOutput(), "still usable\n");
}

TEST(Interpreter, EvaluateInRestoresTheScope) {
    Script script;
    auto scope = script.interpreter().makeEnvironment(script.interpreter().globals());
    scope->define("local", Value(5), false);
    Lexer lexer("local + missing");
    const ExprPtr failing = Parser(lexer).parseExpressionOnly();
    const auto failingCode = compileExpression(*failing);
    EXPECT_EQ(errorOf([&] { (void)script.interpreter().evaluateIn(*failingCode, scope); }),
              "1:9 Undefined variable 'missing'.");
    EXPECT_EQ(script.interpreter().currentEnvironment(), script.interpreter().globals());
    Lexer good("local * 2");
    const ExprPtr doubled = Parser(good).parseExpressionOnly();
    EXPECT_EQ(script.interpreter().evaluateIn(*compileExpression(*doubled), scope).toString(),
              "10");
}

TEST(Interpreter, RequestValuesAreConstantsInFunctions) {
    Script script;
    // Call values are seen inside functions without being passed as arguments, as f() shows by
    // reading request.path.
    script.interpreter().setCallValue("request", Value(Object{{"path", Value("/x")}}));
    script.run("func f() { return request.path }\nprint(f())");
    EXPECT_EQ(script.takeOutput(), "/x\n");
    EXPECT_EQ(errorOf([&] { script.run("func g() { request = 1 }\ng()"); }),
              "1:12 Cannot reassign constant 'request'.");
    // Call values share the scope of the parameters, so a parameter of the same name counts as a
    // second definition. The same name is accepted again once the values are cleared below.
    EXPECT_EQ(errorOf([&] { script.run("func h(request) { }\nh(1)"); }),
              "1:8 Variable 'request' is already defined in this scope.");
    script.interpreter().clearCallValues();
    script.run("func k(request) { return request }\nprint(k(3))");
    EXPECT_EQ(script.takeOutput(), "3\n");
}

// Values nested far deeper than any stack can recurse: freeing them is
// iterative, and printing, comparing or copying them ends in an error.
TEST(Interpreter, DeeplyNestedValuesNeverExhaustTheStack) {
    Script source;
    // Each turn wraps the previous array in a new one, so the value ends up 500000 levels deep
    // without any deep call or nested source text.
    source.run("let deep = []\nloop (let i = 0; i < 500000; i = i + 1) { deep = [deep] }");
    EXPECT_EQ(errorOf([&] { source.run("print(deep)"); }), "1:1 Value is nested too deeply.");
    // The two sides differ by one level, so no pair of arrays met on the way down is the same one
    // and the comparison can't finish early. The report says 1:1 although the operator stands at
    // column 17.
    EXPECT_EQ(errorOf([&] { source.run("let same = deep == [deep]"); }),
              "1:1 Value is nested too deeply.");
    // The callback decides what becomes of functions inside a copied value; this one hands them
    // back as they are.
    ValueCopier copier([](const CallablePtr& function) { return Value(function); });
    EXPECT_EQ(errorOf([&] { (void)copier.copy(source.eval("deep")); }),
              "1:1 Value is nested too deeply.");
    // Lets go of the chain held by the variable. Freeing it with one call per level would overflow
    // the stack here.
    source.run("deep = 0");
    EXPECT_EQ(source.eval("deep").toString(), "0");
}

// Unbounded recursion ends in a located error, also on threads with smaller
// stacks, and the interpreter stays usable.
void expectRecursionLimit() {
    Script script;
    EXPECT_EQ(errorOf([&] { script.run("func f(n) { return f(n + 1) + 1 }\nf(0)"); }),
              "1:27 Maximum call depth exceeded.");
    // Every abandoned call had entered a scope of its own, and all of them must be undone by now.
    EXPECT_EQ(script.interpreter().currentEnvironment(), script.interpreter().globals());
    script.run("print(f)");
    EXPECT_EQ(script.takeOutput(), "<func f>\n");
}

TEST(Interpreter, RecursionLimitOnTheMainThread) { expectRecursionLimit(); }

// A stack smaller than the main thread's, still well above the reserve.
TEST(Interpreter, RecursionLimitOnASmallThreadStack) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The size is built on kStackReserve, so 2 MiB (2097152 bytes) stay usable above the reserve
    // even if that constant changes. std::thread offers no way to set a stack size, hence the
    // pthread calls.
    pthread_attr_setstacksize(&attributes, kStackReserve + 2 * 1024 * 1024);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    // The assertion leaves the test if creation fails, so the join below never sees an unset
    // handle.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      expectRecursionLimit();
                      return nullptr;
                  },
                  nullptr),
              0);
    // The expectations run on the other thread and have to be recorded before this test ends.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Tools that run many small programs (the fuzz targets) cut each short
// in milliseconds; no catch takes the end of a budget.
TEST(Interpreter, ABudgetBelowASecondNamesItsMilliseconds) {
    Script script;
    script.interpreter().setTimeBudget(std::chrono::milliseconds(20));
    EXPECT_EQ(script.report("try {\n  while (true) {}\n} catch (e) {}"),
              "2:3 Request timed out after 20 ms.");
}

} // namespace
} // namespace halvix
