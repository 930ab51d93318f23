#include "lang/bytecode_dump.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

using test::expectPrograms;

std::string bytecodeOf(std::string_view source) {
    Lexer lexer(source);
    const Program program = Parser(lexer).parseProgram();
    return dumpBytecode(*program);
}

// The corners of scoping that compiled frames must keep, each inside a
// function (expectPrograms runs both evaluators).
TEST(VirtualMachine, ScopesOfCompiledFunctions) {
    expectPrograms({
        // A local declared later in its scope is not seen before it runs.
        {"let x = \"global\"\nfunc f() { print(x)\nlet x = \"local\"\nprint(x) }\nf()\n",
         "global\nlocal\n"},
        {"let x = 1\nfunc f() { let x = x + 1\nreturn x }\nprint(f())\n", "2\n"},
        // Each round of a loop body starts its declarations afresh.
        {"let v = 0\nfunc f() { loop (i = 0; i < 2; i = i + 1) { print(v)\nlet v = i + 10\n"
         "print(v) } }\nf()\n",
         "0\n10\n0\n11\n"},
        // Shadowing a parameter in a block, and the block's end.
        {"func f(a) { { let a = 2\nprint(a) }\nprint(a) }\nf(1)\n", "2\n1\n"},
        {"func f(a) { let a = 2 }\nf(1)\n", "1:17 Variable 'a' is already defined in this scope."},
        {"func f() { const c = 1\nc = 2 }\nf()\n", "2:1 Cannot reassign constant 'c'."},
        {"func f() { y = 1 }\nf()\n", "1:12 Undefined variable 'y'."},
        {"func f() { return nil == null }\nprint(f())\n", "true\n"},
        // Parameters of one name, and slots declared both constant and not.
        {"func f(a, b, a) { return a }\nf(1, 2, 3)\n",
         "1:14 Variable 'a' is already defined in this scope."},
        {"func f(request) { return request }\nprint(f(4))\n", "4\n"},
        {"func f(c) { if (c) { const k = 1 } else { let k = 2 }\nk = 3 }\nf(true)\n",
         "2:1 Undefined variable 'k'."},
        {"func f() { let k = 1\nconst k = 2 }\nf()\n",
         "2:7 Variable 'k' is already defined in this scope."},
        // The counting loop's variable belongs to the loop only when no
        // scope binds the name.
        {"func f() { loop (i = 0; i < 3; i = i + 1) { }\nreturn i }\nf()\n",
         "2:8 Undefined variable 'i'."},
        {"let i = 7\nfunc f() { loop (i = 0; i < 3; i = i + 1) { }\nreturn i }\nprint(f())\n"
         "print(i)\n",
         "3\n3\n"},
        {"func f() { let i = 5\nloop (i = 0; i < 2; i += 1) { }\nreturn i }\nprint(f())\n", "2\n"},
        // A global assigned and declared from a function.
        {"let n = 0\nfunc bump() { n = n + 1 }\nbump()\nbump()\nprint(n)\n", "2\n"},
    });
}

// Closures share the variables they capture with the scope that declared
// them; each round of a loop body declares its own.
TEST(VirtualMachine, Closures) {
    expectPrograms({
        {"func counter() { let n = 0\nfunc next() { n += 1\nreturn n }\nreturn next }\n"
         "let c = counter()\nc()\nlet d = counter()\nprint(c(), d())\n",
         "2 1\n"},
        {"func f() { let fs = []\nloop (i = 0; i < 3; i = i + 1) { let j = i * 10\n"
         "func get() { return j + i }\nfs[] = get }\nlet out = []\n"
         "loop (g in fs) { out[] = g() }\nreturn out }\nprint(f())\n",
         "[3, 13, 23]\n"},
        {"func f() { func show() { return x }\nlet before = show()\nlet x = 1\n"
         "return [before, show()] }\nlet x = 0\nprint(f())\n",
         "[0, 1]\n"},
        {"func outer() { func fact(n) { if (n < 2) { return 1 }\nreturn n * fact(n - 1) }\n"
         "return fact(10) }\nprint(outer())\n",
         "3628800\n"},
        {"func f() { let v = 1\nfunc set() { v = 2 }\nset()\nreturn v }\nprint(f())\n", "2\n"},
    });
}

TEST(VirtualMachine, CallsAndJumps) {
    expectPrograms({
        {"func fib(n) { if (n < 2) { return n }\nreturn fib(n - 1) + fib(n - 2) }\n"
         "print(fib(20))\n",
         "6765\n"},
        {"func f(a, b) { return a }\nf(1, 2, 3)\n", "2:10 Expected 2 argument(s) but got 3."},
        {"func f() { let n = 3\nreturn n(1) }\nf()\n",
         "2:11 Function call requires a callable value, got integer."},
        // The callee is checked before its arguments run.
        {"func f() { return missing(alsoMissing) }\nf()\n", "1:19 Undefined variable 'missing'."},
        {"func f() { let n = 1\nreturn n(alsoMissing) }\nf()\n",
         "2:21 Function call requires a callable value, got integer."},
        // A break in a function with no loop of its own stops the caller's.
        {"func stop() { break }\nfunc f() { loop (i = 0; i < 5; i = i + 1) { print(i)\n"
         "if (i == 1) stop() } }\nf()\n",
         "0\n1\n"},
        {"func skip() { continue }\nfunc f() { loop (x in [1, 2, 3]) { if (x == 2) skip()\n"
         "print(x) } }\nf()\n",
         "1\n3\n"},
        {"func stop() { break }\nfunc f() { stop() }\nf()\n",
         "1:15 break may only be used inside a loop."},
        // Not in the condition's call: only the body's.
        {"func stop() { break }\nfunc f() { loop (x in [1]) { while (stop()) { } } }\n"
         "f()\nprint(\"after\")\n",
         "after\n"},
        {"func deep(n) { return deep(n + 1) }\ndeep(0)\n", "1:33 Maximum call depth exceeded."},
        {"func f() { let a = [1, [2, 3], {\"k\": 4}]\nreturn a[1][0] + a[2].k + a[2][\"k\"] }\n"
         "print(f())\n",
         "10\n"},
        {"func f(o) { return o.missing }\nf({})\n", "1:22 Object has no property 'missing'."},
        {"func f(s) { let t = \"\"\nloop (c in s) { t += c + \".\" }\nreturn t }\n"
         "print(f(\"héj\"))\n",
         "h.é.j.\n"},
        {"func f(o) { let keys = \"\"\nloop (k, v in o) { keys += k + v }\nreturn keys }\n"
         "print(f({\"a\": 1, \"b\": 2}))\n",
         "a1b2\n"},
        {"func f() { loop (k, v in [1]) { } }\nf()\n",
         "1:26 loop (key, value in ...) needs an object, got array."},
        {"func f(x) { return x > 1 ? \"big\" : \"small\" }\nprint(f(2) + f(1))\n", "bigsmall\n"},
        {"func f(x) { return x && g() }\nfunc g() { return 0 }\nprint(f(1), f(0))\n",
         "false false\n"},
        {"func f() { return 7 / 0 }\nf()\n", "1:21 Division by zero."},
        {"func f(x) { return -x }\nprint(f(-9223372036854775807 - 1))\nf(\"a\")\n",
         "-9223372036854775808\n1:20 Unary '-' must be an integer, got string."},
    });
}

// Element assignment changes the variable's own copy, step by step; its
// indexes run once, in order, before the value.
TEST(VirtualMachine, ElementAssignment) {
    expectPrograms({
        {"func f() { let a = [1, 2]\nlet b = a\na[0] = 9\na[] = 3\nprint(a, b) }\nf()\n",
         "[9, 2, 3] [1, 2]\n"},
        {"func f() { let o = {\"x\": {\"y\": [1]}}\nlet p = o\no.x.y[0] += 4\no[\"k\"] = 1\n"
         "o.x.z = 2\nprint(o, p) }\nf()\n",
         "{x: {y: [5], z: 2}, k: 1} {x: {y: [1]}}\n"},
        // Its value is the stored part.
        {"func f() { let a = [0]\nlet v = (a[0] = 5) + 1\nprint(v, a[] = \"s\", a) }\nf()\n",
         "6 s [5, s]\n"},
        // Indexes left to right, then the value.
        {"func n(x) { print(x)\nreturn x }\nfunc f() { let a = [[0, 0], [0, 0]]\n"
         "a[n(1)][n(0)] = n(7)\nreturn a }\nprint(f())\n",
         "1\n0\n7\n[[0, 0], [7, 0]]\n"},
        // A value that assigns the variable: the part is found afterwards.
        {"func f() { let a = [1]\na[0] = (a = [5, 6])\nreturn a }\nprint(f())\n", "[[5, 6], 6]\n"},
        {"let g = [1]\nfunc f() { g[] = 2\ng[0] += 10 }\nf()\nprint(g)\n", "[11, 2]\n"},
        {"func f() { let o = {}\no.missing.x = 1 }\nf()\n",
         "2:3 Object has no property 'missing'."},
        {"func f() { let o = {}\no.k += 1 }\nf()\n", "2:3 Object has no property 'k'."},
        {"func f() { const a = [1]\na[0] = 2 }\nf()\n", "2:1 Cannot reassign constant 'a'."},
        {"func f() { missing[0] = 1 }\nf()\n", "1:12 Undefined variable 'missing'."},
        {"func f() { let a = [1]\na[3] = 1 }\nf()\n", "2:2 Array index out of range."},
        {"func f() { let s = \"x\"\ns[] = 1 }\nf()\n",
         "2:2 Appending with '[]' requires an array, got string."},
        // A declaration not yet run: the element assignment reaches the global.
        {"let a = [0]\nfunc f() { a[0] = 1\nlet a = [2]\na[0] = 3\nprint(a) }\nf()\nprint(a)\n",
         "[3]\n[1]\n"},
    });
}

// A catch takes what the try block raises in any call below it; a finally
// block runs on every way out, and a jump of its own replaces the pending
// one.
TEST(VirtualMachine, TryAndThrow) {
    expectPrograms({
        {"func f() { try { throw \"bad\" } catch (e) { print(e.message, e.line, e.column) }\n"
         "print(\"after\") }\nf()\n",
         "bad 1 18\nafter\n"},
        {"func f() { try { throw {\"code\": 7} } catch (e) { print(e.message, e.value.code) } }\n"
         "f()\n",
         "{code: 7} 7\n"},
        {"func inner() { let x = 1 / 0 }\nfunc middle() { inner() }\n"
         "func f() { try { middle() } catch (e) { return e.message + \" at \" + e.line } }\n"
         "print(f())\n",
         "Division by zero. at 1\n"},
        {"func f() { let x = \"kept\"\ntry { return x } finally { x = \"changed\"\nprint(x) } }\n"
         "print(f())\n",
         "changed\nkept\n"},
        {"func f() { try { return 1 } finally { return 2 } }\nprint(f())\n", "2\n"},
        {"func f() { try { throw \"lost\" } finally { return \"finally\" } }\nprint(f())\n",
         "finally\n"},
        {"func f() { loop (i = 0; i < 5; i += 1) { try { if (i == 2) { break }\nprint(i) }"
         " finally { print(\"f\" + i) } } }\nf()\n",
         "0\nf0\n1\nf1\nf2\n"},
        {"func f() { loop (i = 0; i < 3; i += 1) { try { continue } finally { print(i) } } }\n"
         "f()\n",
         "0\n1\n2\n"},
        {"func f() { loop (i in [1, 2]) { try { return i } finally { break } }\nreturn 0 }\n"
         "print(f())\n",
         "0\n"},
        // An error in a catch block runs the finally block and goes on.
        {"func f() { try { throw 1 } catch (e) { throw \"again\" } finally { print(\"f\") } }\n"
         "func g() { try { f() } catch (e) { print(e.message) } }\ng()\n",
         "f\nagain\n"},
        // Nested: the inner finally runs before the outer catch.
        {"func f() { try { try { throw \"x\" } finally { print(\"inner\") } } catch (e) {"
         " print(\"outer \" + e.message) } }\nf()\n",
         "inner\nouter x\n"},
        {"func f() { try { try { return 1 } finally { print(\"a\") } } finally {"
         " print(\"b\") } }\nprint(f())\n",
         "a\nb\n1\n"},
        {"func f() { try { try { return 1 } finally { throw \"in finally\" } } catch (e) {"
         " return e.message } }\nprint(f())\n",
         "in finally\n"},
        // A break thrown out of a call runs the finally inside the loop.
        {"func stop() { break }\nfunc f() { loop (i in [1, 2]) { try { stop() } finally {"
         " print(\"f\" + i) } }\nprint(\"done\") }\nf()\n",
         "f1\ndone\n"},
        {"func stop() { break }\nfunc f() { try { loop (i in [1, 2]) { stop() } } finally {"
         " print(\"f\") }\nprint(\"done\") }\nf()\n",
         "f\ndone\n"},
        // The call depth is no error a catch takes; the finally is skipped too.
        {"func deep(n) { return deep(n + 1) }\nfunc f() { try { deep(0) } catch (e) {"
         " print(\"caught\") } finally { print(\"finally\") } }\nf()\n",
         "1:33 Maximum call depth exceeded."},
        {"func f() { try { print(1) } finally { print(2) }\nthrow \"end\" }\nf()\n",
         "1\n2\n2:1 end"},
        // A finally block left through runs in the scopes around its try.
        {"func f(x) { try { throw 1 } catch (e) { let y = 2\nreturn y } finally {"
         " let z = x + 1\nprint(x, z) } }\nprint(f(5))\n",
         "5 6\n2\n"},
        {"func f(x) { loop (i in [1]) { let y = i\ntry { let w = 3\n{ let v = 4\n"
         "if (v > w) { continue } } } finally { print(x, y) } }\nreturn x }\nprint(f(7))\n",
         "7 1\n7\n"},
        // Scopes on the heap (they declare functions) close on every way
        // out of a try statement.
        {"func f() { let log = []\nloop (i in [1, 2]) { try { let k = i\n"
         "func show() { return k }\nif (i == 1) { continue }\nthrow show() } catch (e) {"
         " func seen() { return e.value }\nlog[] = seen() } finally { log[] = i } }\n"
         "return log }\nprint(f())\n",
         "[1, 2, 2]\n"},
        {"let out = []\ntry { let n = 1\nfunc g() { return n }\nout[] = g()\nthrow \"top\" }"
         " catch (e) { out[] = e.message } finally { out[] = \"f\" }\nprint(out)\n",
         "[1, top, f]\n"},
        {"func f() { let r = [0]\ntry { func g() { return 1 }\nreturn g() } finally {"
         " r[] = 1\nprint(r) } }\nprint(f())\n",
         "[0, 1]\n1\n"},
        {"func stop() { break }\nfunc f() { loop (i in [1, 2, 3]) { let k = i\n"
         "func h() { return k }\ntry { if (h() == 2) { break }\nif (h() == 3) { stop() } }"
         " finally { print(h()) } }\nreturn \"end\" }\nprint(f())\n",
         "1\n2\nend\n"},
        {"func stop() { break }\nfunc f() { loop (i in [1, 2]) { let k = i\n"
         "func h() { return k }\ntry { stop() } finally { print(h()) } }\nprint(\"done\") }\n"
         "f()\n",
         "1\ndone\n"},
        {"func f() { let a = [1]\nfunc add(x) { a[] = x }\nadd(2)\na[] = 3\nreturn a }\n"
         "print(f())\n",
         "[1, 2, 3]\n"},
        {"func f() { try { let a = 1\nthrow a } catch (e) { let b = e.value + 1\nreturn b } }\n"
         "print(f())\n",
         "2\n"},
    });
}

// Threads run compiled code of one frozen image at once, each in contexts
// of its own and on its own value stack: closures over the image's heap
// scopes see the image's values, and what one context assigns no other
// sees.
TEST(VirtualMachine, ThreadsRunOneImage) {
    test::Script image;
    image.run("let base = 100\n"
              "let stepped = nil\n"
              "{ let step = 3\n func by(n) { return n * step + base }\n stepped = by }\n"
              "func fib(n) { if (n < 2) { return n }\n return fib(n - 1) + fib(n - 2) }\n"
              "func work(n) { let total = 0\n let text = \"\"\n"
              " loop (x in [1, 2, 3]) { total += stepped(x)\n text += x }\n"
              " base = base + n\n return fib(15) + total * 1000 + len(text) * 1000000 + base }\n");
    image.interpreter().freeze();
    constexpr int kThreads = 8;
    const std::vector<int> failures =
        test::failuresOnThreads(image, kThreads, 30, [](test::Script& context, int t, int round) {
            const int n = t + round;
            const std::int64_t expected = 610 + 318 * 1000 + 3 * 1000000 + 100 + n;
            return context.eval("work(" + std::to_string(n) + ")").asInteger() == expected;
        });
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(image.eval("base").toString(), "100");
}

// A body beyond what an instruction's operands address fails to load,
// at its start, instead of running wrong.
TEST(VirtualMachine, CodeTooLargeToCompile) {
    std::string elements = "0";
    for (int i = 0; i < 70000; ++i) elements += ", 0";
    const std::string source = "let ok = 1\nfunc big() { return [" + elements + "] }\n";
    Lexer lexer(source);
    EXPECT_EQ(test::errorOf([&] { (void)Parser(lexer).parseProgram(); }),
              "2:6 This code is too large to compile; split it into smaller functions.");
}

// What a reader of the bytecode sees: registers for locals, constants
// folded into the operations that use them, and calls of globals that
// need no copy of the function.
TEST(VirtualMachine, BytecodeOfSmallFunctions) {
    EXPECT_EQ(bytecodeOf("func fib(n) {\n if (n < 2) { return n }\n"
                         " return fib(n - 1) + fib(n - 2)\n}\n"),
              "top level: 0 parameter(s), 0 register(s)\n"
              "    0  Closure       \n"
              "    1  ReturnNil     \n"
              "func fib (line 1): 1 parameter(s), 5 register(s)\n"
              "    0  TestLessK     r0 2 -> 2\n"
              "    1  Return        r0\n"
              "    2  CheckGlobal   r2 x0 fib\n"
              "    3  SubtractK     r3 r0 1\n"
              "    4  CallGlobal    r2 x1 fib\n"
              "    5  CheckGlobal   r3 x0 fib\n"
              "    6  SubtractK     r4 r0 2\n"
              "    7  CallGlobal    r3 x1 fib\n"
              "    8  Add           r1 r2 r3\n"
              "    9  Return        r1\n"
              "   10  ReturnNil     \n");
    // Globals are read and written through their cached slots, and
    // temporaries of numbers need no clearing.
    EXPECT_EQ(bytecodeOf("let j = 0\nwhile (j < 9) {\n j = j + 1\n}\n"),
              "top level: 0 parameter(s), 2 register(s)\n"
              "    0  LoadConstant  r0 0\n"
              "    1  Declare       r0\n"
              "    2  GetVariable   r0 j\n"
              "    3  TestLessK     r0 9 -> 8\n"
              "    4  GetVariable   r1 j\n"
              "    5  AddK          r0 r1 1\n"
              "    6  SetGlobal     r0 j\n"
              "    7  LoopBack      -> 2\n"
              "    8  ReturnNil     \n");
    EXPECT_EQ(bytecodeOf("func f() { return html { <p>{{ 1 }}</p> } }\n"),
              "top level: 0 parameter(s), 0 register(s)\n"
              "    0  Closure       \n"
              "    1  ReturnNil     \n"
              "func f (line 1): 0 parameter(s), 1 register(s)\n"
              "    0  Html          r0\n"
              "    1  Return        r0\n"
              "    2  ReturnNil     \n");
    EXPECT_EQ(bytecodeOf("func f(a) {\n try { a[0] += 1 } catch (e) { throw e }\n"
                         " finally { a.n = 2 }\n}\n"),
              "top level: 0 parameter(s), 0 register(s)\n"
              "    0  Closure       \n"
              "    1  ReturnNil     \n"
              "func f (line 1): 1 parameter(s), 4 register(s)\n"
              "    0  LoadConstant  r1 0\n"
              "    1  ReadPart      r3 r1 a\n"
              "    2  LoadConstant  r2 1\n"
              "    3  CombinePart   r2 r3\n"
              "    4  StorePart     r2 r1 a\n"
              "    5  Jump          -> 7\n"
              "    6  Throw         r1\n"
              "    7  LoadConstant  r2 2\n"
              "    8  StorePart     r2 r1 a\n"
              "    9  Jump          -> 13\n"
              "   10  LoadConstant  r2 2\n"
              "   11  StorePart     r2 r1 a\n"
              "   12  Rethrow       pending 0\n"
              "   13  ReturnNil     \n"
              "  try 0..5 -> 6 catch into r1\n"
              "  try 0..7 -> 10 finally, pending 0\n");
}

} // namespace
} // namespace halvix
