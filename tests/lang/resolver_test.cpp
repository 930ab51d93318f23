// Resolved names must find exactly what a walk of the scopes by name would:
// a declaration that has not run yet is passed over, closures see the
// scope of their own run, and globals are found whenever they exist.
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace halvix {
namespace {

using test::Script;

TEST(Resolver, NamesFindTheBindingOfTheirRun) {
    test::expectPrograms({
        // Shadowing: a local declared later is passed over until it runs.
        {"let x = \"g\"\nfunc f() { print(x)\n let x = \"l\"\n print(x)\n { let x = \"b\"\n "
         "print(x) }\n print(x) }\nf()\nprint(x)",
         "g\nl\nb\nl\ng\n"},
        {"let x = 1\nfunc f() { let x = x + 1\n return x }\nprint(f())", "2\n"},
        // Each pass of a loop body is a scope of its own; the counter is
        // the loop's, shared by every pass.
        {"let fs = []\nloop (let i = 0; i < 3; i = i + 1) { let j = i\n func get() { return j }\n "
         "fs = append(fs, get) }\nprint(\"\" + fs[0]() + fs[1]() + fs[2]())",
         "012\n"},
        {"let fs = []\nloop (let i = 0; i < 3; i = i + 1) { func get() { return i }\n "
         "fs = append(fs, get) }\nprint(\"\" + fs[0]() + fs[1]() + fs[2]())",
         "333\n"},
        // Recursion, and functions declared after their use.
        {"func fib(n) { if (n < 2) { return n }\n return fib(n - 1) + fib(n - 2) }\nprint(fib(15))",
         "610\n"},
        {"func even(n) { if (n == 0) { return true }\n return odd(n - 1) }\nfunc odd(n) { if (n "
         "== 0) { return false }\n return even(n - 1) }\nprint(even(10))",
         "true\n"},
        {"func b() { return \"global\" }\nfunc outer() { func a() { return b() }\n let first = "
         "a()\n func b() { return \"local\" }\n return first + \" \" + a() }\nprint(outer())",
         "global local\n"},
        {"func outer() { func a() { return later() }\n a() }\nouter()",
         "1:34 Undefined variable 'later'."},
        // Assignments reach the scope that binds the name.
        {"let g = 1\nfunc f() { let o = 1\n func inner() { o = o + 1\n g = g + 10 }\n inner()\n "
         "inner()\n return o }\nprint(f())\nprint(g)",
         "3\n21\n"},
        {"func f() { const k = 1\n func set() { k = 2 }\n set() }\nf()",
         "2:15 Cannot reassign constant 'k'."},
        {"func f() { ghost = 1 }\nf()", "1:12 Undefined variable 'ghost'."},
        // A block declares in its own scope; one without declarations runs
        // in place.
        {"let total = 0\n{ let step = 2\n total = total + step }\n{ total = total + 1 }\n"
         "print(total)\nprint(step)",
         "3\n6:7 Undefined variable 'step'."},
        {"func f() { let n = 0\n while (n < 3) { let twice = n * 2\n n = n + 1 }\n return n }\n"
         "print(f())",
         "3\n"},
        // A global defined after a function that uses it.
        {"func show() { return late }\nlet late = \"here\"\nprint(show())", "here\n"},
    });
}

// The call values bind in function and route scopes only while set, and
// a declaration at the top of a call scope clashes with them then.
TEST(Resolver, CallValuesBindOnlyWhileSet) {
    Script script;
    script.run("let params = \"global\"\nfunc f() { return params }\n"
               "func g() { let params = \"local\"\n return params }");
    EXPECT_EQ(script.report("print(f())\nprint(g())"), "global\nlocal\n");
    script.interpreter().setCallValue("params", Value(Object{{"id", Value("7")}}));
    EXPECT_EQ(script.report("print(f().id)\nprint(g())"),
              "7\n3:16 Variable 'params' is already defined in this scope.");
    EXPECT_EQ(script.report("print(params)"), "global\n");
}

} // namespace
} // namespace halvix
