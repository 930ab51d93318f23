// The for-each loop and the statements that handle errors: try, catch,
// finally and throw.
#include "support/parse.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

TEST(StatementTrees, DumpNamesTheParts) {
    struct Case {
        std::string_view source;
        std::string_view dump;
    };
    const Case cases[] = {
        {"loop (x in xs) { }",
         "Program\n  ForEach x\n    Collection\n      Variable xs\n    Body\n      Block\n"},
        {"loop (k, v in o) print(k)",
         "Program\n  ForEach k, v\n    Collection\n      Variable o\n    Body\n"
         "      ExpressionStmt\n        Call\n          Variable print\n          Variable k\n"},
        {"try { } catch (e) { throw e } finally { }",
         "Program\n  Try catch e\n    Body\n      Block\n    Catch\n      Block\n"
         "        Throw\n          Variable e\n    Finally\n      Block\n"},
        {"try {\n}\nfinally {\n}",
         "Program\n  Try\n    Body\n      Block\n    Finally\n      Block\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(test::dumpSource(c.source), c.dump);
    }
}

TEST(ForEach, WalksArraysObjectsAndStrings) {
    test::expectPrograms({
        {"loop (x in [1, 2, 3]) print(x)", "1\n2\n3\n"},
        {"loop (k, v in {b: 1, a: 2}) print(k, v)", "b 1\na 2\n"},
        {"loop (k in {b: 1, a: 2}) print(k)", "b\na\n"},
        {"loop (c in \"Caf\xC3\xA9!\") print(c)", "C\na\nf\n\xC3\xA9\n!\n"},
        {"loop (x in []) print(x)\nloop (k, v in {}) print(k)\nloop (c in \"\") print(c)\nprint(0)",
         "0\n"},
        {"loop (x in [1, 2, 3, 4]) { if (x == 2) continue\n if (x == 4) break\n print(x) }",
         "1\n3\n"},
        {"loop (k, v in {a: 1, b: 2, c: 3}) { if (k == \"b\") break\n print(v) }", "1\n"},
        // The loop walks the collection as it was when it began.
        {"let xs = [1, 2]\nloop (x in xs) { xs = append(xs, x)\n print(x) }\nprint(xs)",
         "1\n2\n[1, 2, 1, 2]\n"},
        {"let xs = [1]\nloop (x in xs) { x = 5 }\nprint(xs)", "[1]\n"},
        // The names belong to the loop; a name outside it is left alone.
        {"let x = 9\nloop (x in [1]) print(x)\nprint(x)", "1\n9\n"},
        {"loop (x in [1]) { }\nprint(x)", "2:7 Undefined variable 'x'."},
        {"loop (a in [[1, 2], [3]]) loop (b in a) print(b)", "1\n2\n3\n"},
        {"func first(xs) { loop (x in xs) { return x } }\nprint(first([7, 8]))", "7\n"},
        {"func stop() { break }\nloop (x in [1, 2]) { print(x)\n stop() }", "1\n"},
        {"let fs = []\nloop (x in [1, 2]) { func f() { return x }\n fs = append(fs, f) }\n"
         "print(fs[0]())",
         "2\n"},
        // `in` stays a name.
        {"let in = [4]\nloop (in in in) print(in)", "4\n"},
        {"let in = 1\nprint(in + 1)", "2\n"},
        {"loop (let in = 0; in < 2; in = in + 1) print(in)", "0\n1\n"},
        {"loop (i = 0; i < 1; i = i + 1) print(i)", "0\n"},
        // Misuse.
        {"loop (a, b in [1]) { }", "1:15 loop (key, value in ...) needs an object, got array."},
        {"loop (a, b in \"ab\") { }", "1:15 loop (key, value in ...) needs an object, got string."},
        {"loop (a in 5) { }",
         "1:12 loop (... in ...) needs an array, object or string, got integer."},
        {"loop (a in true) { }",
         "1:12 loop (... in ...) needs an array, object or string, got boolean."},
    });
}

TEST(ForEach, ParseErrors) {
    test::expectPrograms({
        {"loop (a, a in {}) { }", "1:10 The two loop variables need different names."},
        {"loop (a, b) { }", "1:11 Expected 'in' after loop variables."},
        {"loop (a, 1 in x) { }", "1:10 Expected loop variable name after ','."},
        {"loop (a in [1] { }", "1:16 Expected ')' after loop collection."},
        {"loop (a b) { }", "1:9 Expected ';' after loop initializer."},
    });
}

TEST(Try, CatchTakesErrorsOfTheLanguageAndBuiltins) {
    test::expectPrograms({
        {"try { print(nope) } catch (e) { print(e.message, e.file, e.line, e.column) }",
         "Undefined variable 'nope'. app/main.hvx 1 13\n"},
        {"try {\n  len(1)\n} catch (e) { print(e.message, e.line, has(e, \"value\")) }",
         "len() expects a string, array, or object. 2 false\n"},
        {"try { json_parse(\"{\") } catch (e) { print(has(e, \"message\")) }", "true\n"},
        {"try { print(1)\n throw \"no\"\n print(2) } catch (e) { print(e.message, e.value, e.line) "
         "}",
         "1\nno no 2\n"},
        {"try { throw {code: 7} } catch (e) { print(e.message, e.value.code) }", "{code: 7} 7\n"},
        // After throw, a bracket, a parenthesis or a minus goes on with the
        // name, as it always did: this reads the variable throw.
        {"try { throw [1] } catch (e) { print(e.message) }", "Undefined variable 'throw'.\n"},
        {"try { throw \"\" + [1] } catch (e) { print(e.value) }", "[1]\n"},
        {"func check(n) { if (n > 2) throw \"too big\"\n return n }\n"
         "try { check(1)\n check(5) } catch (e) { print(e.message, e.line) }",
         "too big 1\n"},
        // Nested: the inner catch takes the error; a rethrow goes to the outer one.
        {"try { try { throw \"in\" } catch (e) { print(\"inner\", e.message)\n throw e } } "
         "catch (e) { print(\"outer\", e.message, e.line) }",
         "inner in\nouter in 2\n"},
        {"try { try { throw \"a\" } finally { print(\"f\") } } catch (e) { print(e.message) }",
         "f\na\n"},
        {"try { throw \"a\" } catch (e) { throw \"b\" }", "1:31 b"},
        // The catch name is the catch block's own.
        {"try { throw 1 } catch (e) { }\nprint(e)", "2:7 Undefined variable 'e'."},
        {"let e = 5\ntry { throw 1 } catch (e) { print(e.value) }\nprint(e)", "1\n5\n"},
        {"try { throw 1 } catch (e) { let e = 2 }", ""},
        // Scopes the failed try left are gone.
        {"let x = 1\ntry { let x = 2\n throw x } catch (e) { print(x) }", "1\n"},
        // Uncaught: located at the throw.
        {"print(1)\nthrow \"boom\"", "1\n2:1 boom"},
        {"func f() { throw {message: \"m\", code: 1} }\nf()", "1:12 m"},
    });
}

TEST(Try, FinallyAlwaysRuns) {
    test::expectPrograms({
        {"try { print(1) } finally { print(2) }", "1\n2\n"},
        {"try { throw \"x\" } catch (e) { print(\"c\") } finally { print(\"f\") }", "c\nf\n"},
        {"try { throw \"x\" } finally { print(\"f\") }", "f\n1:7 x"},
        {"func f() { try { return 1 } finally { print(\"finally\") } }\nprint(f())",
         "finally\n1\n"},
        {"func f() { try { return 1 } finally { return 2 } }\nprint(f())", "2\n"},
        {"func f() { try { throw \"x\" } finally { return 3 } }\nprint(f())", "3\n"},
        {"func f() { try { throw \"x\" } catch (e) { return e.message } finally { print(\"f\") } "
         "}\nprint(f())",
         "f\nx\n"},
        {"loop (x in [1, 2, 3]) { try { if (x == 2) break\n print(x) } finally { print(\"f\", x) } "
         "}",
         "1\nf 1\nf 2\n"},
        {"loop (x in [1, 2]) { try { continue } finally { print(\"f\", x) }\n print(\"no\") }",
         "f 1\nf 2\n"},
        {"func stop() { break }\nloop (x in [1, 2]) { try { stop() } finally { print(\"f\") } }",
         "f\n"},
        {"try { throw \"a\" } finally { throw \"b\" }", "1:29 b"},
        {"try { } catch (e) { print(\"never\") }\nprint(\"after\")", "after\n"},
    });
}

TEST(Try, TheWordsStayNames) {
    test::expectPrograms({
        {"let try = 1\nlet catch = 2\nlet finally = 3\nlet throw = 4\n"
         "print(try + catch + finally + throw)",
         "10\n"},
        {"func throw(x) { return x * 2 }\nprint(throw(2))\nlet y = throw (3)\nprint(y)", "4\n6\n"},
        {"let throw = 5\nprint(throw - 1, throw)", "4 5\n"},
        {"func catch(x) { return x }\nprint(catch(1))", "1\n"},
        {"let try = 1\ntry\n{ print(try) }", "1\n"},
        {"let finally = [1]\nprint(finally[0])", "1\n"},
    });
}

TEST(Try, ParseErrors) {
    test::expectPrograms({
        {"try { }", "1:8 Expected 'catch' or 'finally' after try block."},
        {"try { } catch { }", "1:15 Expected '(' after catch."},
        {"try { } catch (1) { }", "1:16 Expected error variable name after 'catch ('."},
        {"try { } catch (e { }", "1:18 Expected ')' after error variable name."},
        {"try { } catch (e) print(e)", "1:19 Expected '{' after catch (...)."},
        {"catch (e) { }", "1:1 'catch' without 'try'."},
        {"finally { }", "1:1 'finally' without 'try'."},
        {"throw \"a\" \"b\"", "1:11 Expected newline or ';' after throw statement."},
    });
}

// The time budget and the call depth end the run whatever catches stand
// in the way, and skip finally blocks.
TEST(Try, CallDepthIsNotCatchable) {
    test::expectPrograms({
        {"func f(n) { return f(n + 1) + 1 }\n"
         "try { f(0) } catch (e) { print(\"caught\") } finally { print(\"finally\") }",
         "1:27 Maximum call depth exceeded."},
        {"func f(n) { try { return f(n + 1) } catch (e) { return 0 } }\nf(0)",
         "1:33 Maximum call depth exceeded."},
    });
}

} // namespace
} // namespace halvix
