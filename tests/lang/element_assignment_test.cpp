// Assignment to elements and members: changing a part of a variable's value
// in place, while no other holder of the value sees the change.
#include "support/parse.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvix {
namespace {

TEST(ElementAssignmentTrees, DumpNamesThePlace) {
    EXPECT_EQ(test::dumpSource("cart.items[i].qty += 1"),
              "Program\n  ExpressionStmt\n    ElementAssign cart.items[index].qty +=\n"
              "      Variable i\n      Literal 1\n");
    EXPECT_EQ(test::dumpSource("a[] = 2"),
              "Program\n  ExpressionStmt\n    ElementAssign a[] =\n      Literal 2\n");
}

TEST(ElementAssignment, ChangesElementsAndMembers) {
    test::expectPrograms({
        {"let a = [1, 2, 3]\na[1] = 20\nprint(a)", "[1, 20, 3]\n"},
        {"let o = {a: 1}\no.a = 2\no[\"b\"] = 3\no.c = 4\nprint(o)", "{a: 2, b: 3, c: 4}\n"},
        {"let cart = {items: [{qty: 1}, {qty: 2}, {qty: 5}]}\ncart.items[2].qty = 3\n"
         "cart.items[2].qty += 1\nprint(cart)",
         "{items: [{qty: 1}, {qty: 2}, {qty: 4}]}\n"},
        {"let a = []\na[] = 1\na[] = [2]\na[1][] = 3\nprint(a, len(a))", "[1, [2, 3]] 2\n"},
        {"let a = [1]\nprint(a[0] = 5, a[] = 6, a)", "5 6 [5, 6]\n"},
        {"let o = {n: 10}\no.n -= 3\no.n *= 2\no[\"n\"] /= 7\no.n %= 2\nprint(o.n)", "0\n"},
        {"let o = {s: \"a\", f: 1.5}\no.s += \"b\"\no.f += 1\nprint(o)", "{s: ab, f: 2.5}\n"},
        // The indexes run once, then the value; += reads the part before the value runs.
        {"let a = [0, 0]\nlet calls = 0\nfunc at() { calls += 1\n return 1 }\n"
         "a[at()] += 5\na[at()] = a[at()] + 1\nprint(a, calls)",
         "[0, 6] 3\n"},
        {"let a = [1]\nfunc grow() { a[] = 9\n return 2 }\na[0] += grow()\nprint(a)", "[3, 9]\n"},
        {"func f() { let xs = []\n loop (x in [1, 2, 3]) xs[] = x * x\n return xs }\nprint(f())",
         "[1, 4, 9]\n"},
    });
}

// A change through one holder is never seen through another.
TEST(ElementAssignment, KeepsValueSemantics) {
    test::expectPrograms({
        {"let a = [1]\nlet b = a\nb[0] = 2\nb[] = 3\nprint(a, b)", "[1] [2, 3]\n"},
        {"let o = {n: {m: 1}}\nlet p = o\np.n.m = 2\nprint(o, p)", "{n: {m: 1}} {n: {m: 2}}\n"},
        {"let inner = [1]\nlet outer = [inner]\nouter[0][0] = 5\nprint(inner, outer)",
         "[1] [[5]]\n"},
        {"func change(xs) { xs[0] = 9\n return xs }\nlet a = [1]\nprint(change(a), a)",
         "[9] [1]\n"},
        {"let a = [1]\na[0] = a\na[] = a\nprint(a)", "[[1], [[1]]]\n"},
        {"let a = [1, 2]\nloop (x in a) { a[] = x }\nprint(a)", "[1, 2, 1, 2]\n"},
        {"let a = [1]\nlet b = append(a, 2)\nb[0] = 7\nprint(a, b)", "[1] [7, 2]\n"},
    });
}

// `s += piece` grows the variable's own text where it is.
TEST(StringAppends, KeepValueSemantics) {
    test::expectPrograms({
        {"let s = \"a\"\nlet t = s\ns += \"b\"\ns += 1\ns += s\nprint(s, t)", "ab1ab1 a\n"},
        {"let s = \"x\"\nlet n = 2\ns += \"-\" + n * 3\nprint(s)", "x-6\n"},
        {"let m = raw(\"<b>\")\nm += \"<i>\"\nprint(escape(m))", "&lt;b&gt;&lt;i&gt;\n"},
        {"let s = \"x\"\nfunc f() { s = \"z\"\n return \"y\" }\ns += f()\nprint(s)", "xy\n"},
        {"let s = \"x\"\nfunc f() { s += \"z\"\n return \"y\" }\ns += f()\nprint(s)", "xy\n"},
        {"let s = \"\"\nlet t = s\nloop (let i = 0; i < 3; i += 1) { s += upper(\"ab\") "
         "}\nprint(s, len(t))",
         "ABABAB 0\n"},
        {"let s = \"a\"\nfunc f() { return s }\ns += f()\ns += upper(f())\nprint(s)", "aaAA\n"},
        {"func f(s) { s += \"!\"\n return s }\nlet a = \"hi\"\nprint(f(a), a)", "hi! hi\n"},
        {"let n = 1\nn += 2\nprint(n)", "3\n"},
        {"const c = \"a\"\nc += \"b\"", "2:1 Cannot reassign constant 'c'."},
    });
}

TEST(ElementAssignment, Misuse) {
    test::expectPrograms({
        {"let s = \"ab\"\ns[] = \"c\"", "2:2 Appending with '[]' requires an array, got string."},
        {"let o = {}\no[] = 1", "2:2 Appending with '[]' requires an array, got object."},
        {"let o = {}\no.x += 1", "2:3 Object has no property 'x'."},
        {"let o = {}\no[\"k\"] -= 1", "2:2 Object has no key 'k'."},
        {"let o = {}\no.a.b = 1", "2:3 Object has no property 'a'."},
        {"let a = [1]\na[1] = 2", "2:2 Array index out of range."},
        {"let a = [1]\na[-1] = 2", "2:2 Array index out of range."},
        {"let a = [1]\na[0.0] = 2", "2:2 Array index must be an integer, got float."},
        {"let o = {}\no[1] = 2", "2:2 Object index must be a string."},
        {"let s = \"ab\"\ns[0] = \"x\"",
         "2:2 Element assignment requires an array or object, got string."},
        {"let n = 1\nn.x = 2", "2:3 Property assignment requires an object, got integer."},
        {"let a = [1]\na.x = 2", "2:3 Property assignment requires an object, got array."},
        {"const a = [1]\na[0] = 2", "2:1 Cannot reassign constant 'a'."},
        {"b[0] = 1", "1:1 Undefined variable 'b'."},
        {"let a = [\"x\"]\na[0] -= 1", "2:6 Left operand of '-' must be an integer, got string."},
        {"let a = []\na[] += 1", "2:5 Expected '=' after '[]'."},
        {"let a = []\nprint(a[])", "2:10 Expected '=' after '[]'."},
        {"let a = []\na[][0] = 1", "2:4 Expected '=' after '[]'."},
        {"let a = []\n-a[] = 1", "2:6 Invalid assignment target."},
    });
}

// Each context's writes to a global container copy it first: the image and
// the other contexts never see them, and no two threads write one container.
TEST(ElementAssignment, ContextsChangeTheirOwnCopyOfAGlobal) {
    test::Script image;
    image.run("let shared = {list: [1, 2], count: 0}\n"
              "func fill(n) { let i = 0\n while (i < n) { shared.list[] = i\n"
              " shared.count += 1\n shared.list[0] += 1\n i += 1 }\n"
              " return len(shared.list) + shared.count * 1000 + shared.list[0] * 1000000 }");
    image.interpreter().freeze();
    constexpr int kThreads = 4;
    const std::vector<int> failures =
        test::failuresOnThreads(image, kThreads, 20, [](test::Script& context, int t, int round) {
            const int n = 10 + t + round;
            const std::int64_t expected = (n + 2) + n * 1000 + (n + 1) * 1000000;
            return context.eval("fill(" + std::to_string(n) + ")").asInteger() == expected;
        });
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(image.eval("shared").toString(), "{list: [1, 2], count: 0}");
}

} // namespace
} // namespace halvix
