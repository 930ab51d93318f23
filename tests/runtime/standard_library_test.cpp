#include "runtime/standard_library.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

using test::expectPrograms;
using test::Script;

TEST(StandardLibrary, Text) {
    expectPrograms({
        {R"(print(lower("Hello, WÖRLD 9"), upper("straße ok")))", "hello, wÖrld 9 STRAßE OK\n"},
        {R"(print("[" + trim(" \t a b \n ") + "]", "[" + trim("") + "]"))", "[a b] []\n"},
        {R"(print(split("a,b,,c", ","), split("", ","), split("a--b", "--"), len(split("x", "x"))))",
         "[a, b, , c] [] [a, b] 2\n"},
        {R"(print(split("hé✓", "")))", "[h, é, ✓]\n"},
        {R"(func none() { }
print(join([1, "a", none(), true, [2]], "-"), join([], ","), join(["x"], ", ")))",
         "1-a-nil-true-[2]  x\n"},
        {R"(print(replace("a.b.c", ".", "::"), replace("aaa", "aa", "b"), replace("abc", "x", "y")))",
         "a::b::c ba abc\n"},
        {R"(print(starts_with("hello", "he"), starts_with("he", "hello"), ends_with("hello", "lo"), ends_with("x", "")))",
         "true false true true\n"},
        {R"(print(repeat("ab", 3), "[" + repeat("ab", 0) + "]", "[" + repeat("", 5) + "]"))",
         "ababab [] []\n"},
        // Positions are bytes, like len; characters are counted by char_count and char_at.
        {R"(print(len("héllo"), char_count("héllo"), char_count(""), char_at("h✓x", 1), char_at("h✓x", 2)))",
         "6 5 0 ✓ x\n"},
        {R"(print(index_of("héllo", "l"), index_of("abc", "z"), index_of("abc", ""), contains("abc", "bc"), contains("abc", "cb")))",
         "3 -1 0 true false\n"},
        {R"(print(slice("hello", 1, 3), slice("hello", 2), slice("hello", -3), slice("hello", -3, -1), "[" + slice("hello", 4, 1) + "]", slice("hello", -99, 99)))",
         "el llo llo ll [] hello\n"},
    });
}

TEST(StandardLibrary, NumbersAndTime) {
    expectPrograms({
        {R"(print(int("42"), int("-7"), int("+3"), int(5), int("007")))", "42 -7 3 5 7\n"},
        {R"(print(int(""), int("-"), int(" 1"), int("1.5"), int("1e3"), int("0x10"), int("12a")))",
         "nil nil nil nil nil nil nil\n"},
        {R"(print(int("9223372036854775807"), int("-9223372036854775808"), int("9223372036854775808"), int("-9223372036854775809")))",
         "9223372036854775807 -9223372036854775808 nil nil\n"},
        {R"(print(min(3, 1, 2), max(3, 1, 2), min([5]), max([4, 9, -1]), abs(-4), abs(4)))",
         "1 3 5 9 4 4\n"},
        {R"(print(format_time(0, "%Y-%m-%d %H:%M:%S"), format_time(1700000000, "%a %d %b %Y"), "[" + format_time(5, "") + "]"))",
         "1970-01-01 00:00:00 Tue 14 Nov 2023 []\n"},
        {R"(print(format_time(-86400, "%Y-%m-%d")))", "1969-12-31\n"},
        {R"(let r = random_int(1, 3)
print(r >= 1 && r <= 3, random_int(7, 7), random_int(-9223372036854775807 - 1, 9223372036854775807) == "x"))",
         "true 7 false\n"},
        {R"(print(now() > 1700000000))", "true\n"},
    });
}

// Every kind of value by its name; a name the program declares stays its own.
TEST(StandardLibrary, TypeOf) {
    expectPrograms({
        {R"(print(type_of(nil), type_of(1), type_of("s"), type_of(true), type_of([1]), type_of({})))",
         "nil integer string boolean array object\n"},
        {R"(func f() { }
print(type_of(f), type_of(print), type_of(type_of), type_of(raw("<b>"))))",
         "function function function string\n"},
        {R"(print(type_of(type_of(1)), type_of(f())))", "1:36 Undefined variable 'f'."},
        {R"(print(type_of()))", "1:15 Expected 1 argument(s) but got 0."},
        {R"(let type_of = 3
print(type_of))",
         "3\n"},
    });
}

TEST(StandardLibrary, ObjectsAndArrays) {
    expectPrograms({
        {R"(let o = {b: 1, a: [2]}
print(keys(o), values(o), keys({}), has(o, "a"), has(o, "z")))",
         "[b, a] [1, [2]] [] true false\n"},
        {R"(let o = {a: 1}
print(get(o, "a"), get(o, "z"), get(o, "z", "none"), get(o, "a", "none")))",
         "1 nil none 1\n"},
        {R"(let a = {x: 1, y: 2}
let m = merge(a, {y: 3, z: 4})
print(m, a))",
         "{x: 1, y: 3, z: 4} {x: 1, y: 2}\n"},
        {R"(let o = {a: 1, b: 2, c: 3}
let a = [1, 2, 3]
print(remove(o, "b"), remove(o, "z"), o, remove(a, 0), remove(a, 2), a))",
         "{a: 1, c: 3} {a: 1, b: 2, c: 3} {a: 1, b: 2, c: 3} [2, 3] [1, 2] [1, 2, 3]\n"},
        {"let remove = 1\nprint(remove)", "1\n"},
        {R"(let a = [3, 1, 2]
print(sort(a), reverse(a), a, sort(["b", "B", "a"]), sort([]), reverse([])))",
         "[1, 2, 3] [2, 1, 3] [3, 1, 2] [B, a, b] [] []\n"},
        {"print(sort([2.5, 1, 0.0 / 0, -1.5, 2, 1.0]))", "[-1.5, 1, 1.0, 2, 2.5, nan]\n"},
        {R"(print(slice([1, 2, 3, 4], 1, 3), slice([1, 2], 5), contains([1, "a", [2]], [2]), contains([1], "1"), index_of([1, 2, 2], 2), index_of([], 1)))",
         "[2, 3] [] true false 1 -1\n"},
        {R"(print(range(3), range(2, 5), range(0), range(5, 2), range(-2, 1)))",
         "[0, 1, 2] [2, 3, 4] [] [] [-2, -1, 0]\n"},
    });
}

TEST(StandardLibrary, Web) {
    expectPrograms({
        {R"(print(url_encode("a b&c=d/é~._-"), url_decode("a+b%26c%3Dd%2F%C3%A9"), url_decode("100%"), url_decode("%zz")))",
         "a%20b%26c%3Dd%2F%C3%A9~._- a b&c=d/é nil nil\n"},
        {R"(let v = json_parse("{\"a\": [1, true, null, \"\\u00e9\"], \"b\": {}}")
func none() { }
print(v, v.a[2] == none(), json_parse("7"), json_parse("null")))",
         "{a: [1, true, nil, é], b: {}} true 7 nil\n"},
        {R"(json_parse("{\"a\": "))", "1:22 json_parse(): Unexpected end of JSON."},
    });
}

// Known digests (FIPS 180-2, RFC 4231 case 2); tokens are fresh hex of the
// asked length.
TEST(StandardLibrary, Secrets) {
    expectPrograms({
        {R"(print(sha256("abc"), sha256("")))",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
        {R"(print(hmac_sha256("Jefe", "what do ya want for nothing?")))",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843\n"},
        {R"(let a = random_token()
let b = random_token()
print(len(a), len(random_token(1)), a == b, lower(a) == a))",
         "64 2 false true\n"},
        {R"(print(secure_compare("tok", "tok"), secure_compare("tok", "toj"), secure_compare("tok", "to"), secure_compare("", "")))",
         "true false false true\n"},
    });
}

// Each function names itself and what it takes; the interpreter checks
// exact argument counts before any of them runs.
// The functions of numbers with a fraction, and the integer ones taking
// floats too.
TEST(StandardLibrary, Floats) {
    expectPrograms({
        {R"(print(float("12.99"), float("-1e3"), float("+.5"), float("2."), float(3), float(0.25)))",
         "12.99 -1000.0 0.5 2.0 3.0 0.25\n"},
        {R"(print(float(""), float("-"), float("abc"), float(" 1"), float("1e999"), float("inf"), float("nan"), float("0x10"), float("1.5x")))",
         "nil nil nil nil nil nil nil nil nil\n"},
        {R"(print(int(3.99), int(-3.99), int(-0.5), int(9.2e18), int(9.3e18), int(1.0 / 0), int(0.0 / 0)))",
         "3 -3 0 9200000000000000000 nil nil nil\n"},
        {R"(print(round(2.5), round(-2.5), round(2.4), round(7), round(1e300), round(1234.5678, 2), round(1234.5, -2), round(5, 1)))",
         "3 -3 2 7 1e+300 1234.57 1200.0 5.0\n"},
        {R"(print(floor(2.7), floor(-2.1), ceil(2.1), ceil(-2.7), floor(4), ceil(1.0 / 0)))",
         "2 -3 3 -2 4 inf\n"},
        {R"(print(abs(-2.5), abs(0.5), min(3, 1.5, 2), max([1, 2.0, 0.5]), max(2, 2.0), min(2.0, 2)))",
         "2.5 0.5 1.5 2.0 2 2.0\n"},
        {R"(print(format_number(1234.5, 2, ","), format_number(1234567.891, 2, ".", ","), format_number(0.5, 0)))",
         "1,234.50 1.234.567,89 1\n"},
        {R"(print(format_number(-1234567, 0, " "), format_number(12, 2), format_number(-0.001, 2), format_number(999.999, 2, ",")))",
         "-1 234 567 12.00 0.00 1,000.00\n"},
        {R"(print(format_number(1.0 / 0, 2), format_number(100, 3, "", "·"), format_number(123.456, 0, ",")))",
         "inf 100·000 123\n"},
        {R"(print(is_nan(0.0 / 0), is_nan(1.5), is_nan(3), is_finite(1.0 / 0), is_finite(-1 / 0.0), is_finite(2.5), is_finite(7)))",
         "true false false false false true true\n"},
        {"print(round(1.5, 1.0))",
         "1:21 round() expects a number and optional digits from -308 to 308."},
        {"print(round(1.5, 309))",
         "1:21 round() expects a number and optional digits from -308 to 308."},
        {"print(round())", "1:13 round() accepts one or two arguments."},
        {"print(floor(\"2\"))", "1:16 floor() expects a number."},
        {"print(abs(\"2\"))", "1:14 abs() expects a number."},
        {"print(float(true))", "1:17 float() expects a string or a number."},
        {"print(is_nan(\"x\"))", "1:17 is_nan() expects a number."},
        {"print(format_number(1.5))", "1:24 format_number() accepts two to four arguments."},
        {"print(format_number(1.5, 101))", "1:29 format_number() expects a number, decimals from 0 "
                                           "to 100 and optional separator strings."},
        {"print(format_number(1.5, 1, 2))", "1:30 format_number() expects a number, decimals from "
                                            "0 to 100 and optional separator strings."},
        {"print(range(2.0))", "1:16 range() expects integers."},
        {"print(len(2.5))", "1:14 len() expects a string, array, or object."},
    });
}

TEST(StandardLibrary, WrongArgumentsAreLocatedErrors) {
    expectPrograms({
        {"lower(1)", "1:8 lower() expects a string."},
        {"trim(true)", "1:10 trim() expects a string."},
        {"split(\"a\", 1)", "1:13 split() expects a string and a separator string."},
        {"join(\"a\", \",\")", "1:14 join() expects an array and a separator string."},
        {"replace(\"a\", \"\", \"b\")",
         "1:21 replace() expects a string, a non-empty string to find and its replacement."},
        {"repeat(\"a\", -1)", "1:15 repeat() expects a string and a count of 0 or more."},
        {"repeat(\"ab\", 200000000)", "1:23 Value is too large."},
        {"char_at(\"ab\", 2)", "1:16 char_at() position out of range."},
        {"char_at(\"ab\", -1)", "1:17 char_at() position out of range."},
        {"slice(\"abc\")", "1:12 slice() accepts two or three arguments."},
        {"slice(1, 2)", "1:11 slice() expects a string or an array, then integer positions."},
        {"slice(\"abc\", \"1\")",
         "1:17 slice() expects a string or an array, then integer positions."},
        {"contains(\"abc\", 1)",
         "1:18 contains() expects a string and a string to find, or an array and a value."},
        {"index_of(1, 1)",
         "1:14 index_of() expects a string and a string to find, or an array and a value."},
        {"int(true)", "1:9 int() expects a string or a number."},
        {"min()", "1:5 min() expects numbers, or one array of numbers."},
        {"max([])", "1:7 max() expects numbers, or one array of numbers."},
        {"min(1, \"2\")", "1:11 min() expects numbers, or one array of numbers."},
        {"abs(-9223372036854775807 - 1)", "1:29 abs() result is out of the integer range."},
        {"random_int(3, 1)", "1:16 random_int() expects two integers, low <= high."},
        {"random_token(0)", "1:15 random_token() expects an optional byte count from 1 to 1024."},
        {"random_token(1025)",
         "1:18 random_token() expects an optional byte count from 1 to 1024."},
        {"random_token(1, 2)",
         "1:18 random_token() expects an optional byte count from 1 to 1024."},
        {"sha256(1)", "1:9 sha256() expects a string."},
        {"hmac_sha256(\"k\", 1)", "1:19 hmac_sha256() expects a key string and a message string."},
        {"secure_compare(\"a\", nil)", "1:24 secure_compare() expects two strings."},
        {"keys([1])", "1:9 keys() expects an object."},
        {"has({}, 1)", "1:10 has() expects an object and a member name string."},
        {"get({})", "1:7 get() accepts two or three arguments."},
        {"merge({}, [])", "1:13 merge() expects two objects."},
        {"remove([1], 1)", "1:14 remove() index out of range."},
        {"remove([1], \"0\")",
         "1:16 remove() expects an object and a member name, or an array and an index."},
        {"remove(\"ab\", 0)",
         "1:15 remove() expects an object and a member name, or an array and an index."},
        {"reverse(\"ab\")", "1:13 reverse() expects an array."},
        {"sort([1, \"a\"])", "1:14 sort() expects an array of numbers or an array of strings."},
        {"sort([true])", "1:12 sort() expects an array of numbers or an array of strings."},
        {"range()", "1:7 range() accepts one or two arguments."},
        {"range(\"3\")", "1:10 range() expects integers."},
        {"range(0, 100000000)", "1:19 Value is too large."},
        {"format_time(\"0\", \"%Y\")",
         "1:22 format_time() expects integer seconds and a pattern string."},
        {"format_time(9223372036854775807, \"%Y\")",
         "1:38 format_time() seconds are out of range."},
        {"url_decode(1)", "1:13 url_decode() expects a string."},
        {"json_parse(1)", "1:13 json_parse() expects a string."},
        {"now(1)", "1:6 Expected 0 argument(s) but got 1."},
        {"split(\"a\")", "1:10 Expected 2 argument(s) but got 1."},
    });
}

// A program that declares a name the library also has keeps its own, at
// load and in a request's context; the language's own built-ins still clash.
TEST(StandardLibrary, ProgramDeclarationsWin) {
    expectPrograms({
        {"func join(a, b) { return \"mine\" }\nprint(join([1], \",\"))", "mine\n"},
        {"let keys = [1, 2]\nprint(keys)", "[1, 2]\n"},
        {"const trim = 5\nprint(trim)", "5\n"},
        {"let postgres = \"mine\"\nprint(postgres)", "mine\n"},
        {"func f() { let split = 1\nreturn split }\nprint(f(), split(\"a,b\", \",\"))",
         "1 [a, b]\n"},
        // Declared once, the name is the program's: a second declaration clashes.
        {"let sort = 1\nlet sort = 2", "2:5 Variable 'sort' is already defined in this scope."},
        {"let lower = 1\nlower = 2\nprint(lower)", "2\n"},
        {"func escape(x) { return x }", "1:6 Variable 'escape' is already defined in this scope."},
        {"let json = 1", "1:5 Variable 'json' is already defined in this scope."},
    });

    Script image;
    image.run("func uses_upper() { return upper(\"a\") }");
    image.interpreter().freeze();
    Script context(image);
    EXPECT_EQ(context.report("func upper(x) { return \"own \" + x }\nprint(uses_upper())\n"
                             "let upper = 1"),
              "3:5 Variable 'upper' is already defined in this scope.");
    EXPECT_EQ(image.takeOutput(), "own a\n");
    Script other(image);
    EXPECT_EQ(other.report("print(uses_upper())"), "");
    EXPECT_EQ(image.takeOutput(), "A\n");
}

} // namespace
} // namespace halvix
