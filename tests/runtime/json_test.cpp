#include "runtime/json.hpp"

#include "support/colliding_keys.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace halvix {
namespace {

using test::errorOf;

// These messages also cover a text that ends too early: [1 lacks a comma and "abc lacks a quote.
// Only where a value is due, as after [1, with its comma, is the end of the text reported as such.
const std::string kQuoteError = "Expected '\"' in JSON.";
const std::string kColonError = "Expected ':' in JSON.";
const std::string kCommaError = "Expected ',' in JSON.";

TEST(Json, ReadsValidTexts) {
    const struct {
        std::string_view text;
        std::string_view expected; // the value's text form
    } cases[] = {
        {"[1, 2]", "[1, 2]"},
        {" [ ] ", "[]"},
        {"{}", "{}"},
        {" \t\r\n null \t\r\n", "nil"},
        {"true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "0"},
        {"[-0, 0, 10, -7]", "[0, 0, 10, -7]"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        // A fraction, an exponent or more than 64 bits make a float.
        {"[1.5, -0.0, 0e0, 1E+2, 2e3, 1.5e-3]", "[1.5, -0.0, 0.0, 100.0, 2000.0, 0.0015]"},
        {"9223372036854775808", "9.223372036854776e+18"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"[123456789012345678901.5]", "[1.2345678901234568e+20]"},
        {"1e-400", "0.0"},
        {"{\"price\": 12.99}", "{price: 12.99}"},
        {R"("a\/b")", "a/b"},
        {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
        {"\"del \x7f\"", "del \x7f"},
        {R"({"a": 1, "a": 2})", "{a: 2}"},
        {R"({"list": [true, null, {"x": "y"}]})", "{list: [true, nil, {x: y}]}"},
        // UTF-8 of two, three and four bytes, up to U+10FFFF.
        {"\"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"",
         "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // \u escapes, as other writers send them, become UTF-8.
        {R"("\u0041\u00e9\u00E9")", "A\xc3\xa9\xc3\xa9"},
        {R"("\u20ac \ud83d\ude00 \uDBFF\uDFFF")", "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {R"("a\u0001b")", "a\x01"
                          "b"},
        {R"("\u0000")", std::string_view("\0", 1)},
        {R"({"\u005fcsrf": 1})", "{_csrf: 1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseJson(c.text).toString(), c.expected);
    }
}

// The numbers of JSONTestSuite's y_number_* files, which every reader
// must accept.
TEST(Json, ReadsEveryNumberJsonAllows) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"[123e65]", "[1.23e+67]"},
        {"[0e+1]", "[0.0]"},
        {"[0e1]", "[0.0]"},
        {"[ 4]", "[4]"},
        {"[-0.000000000000000000000000000000000000000000000000000000000000000000000000000000000001]",
         "[-1e-84]"},
        {"[20e1]", "[200.0]"},
        {"[-0]", "[0]"},
        {"[-123]", "[-123]"},
        {"[1E22]", "[1e+22]"},
        {"[1E-2]", "[0.01]"},
        {"[1E+2]", "[100.0]"},
        {"[123e45]", "[1.23e+47]"},
        {"[123.456e78]", "[1.23456e+80]"},
        {"[1e-2]", "[0.01]"},
        {"[1e+2]", "[100.0]"},
        {"[123.456789]", "[123.456789]"},
        {"[-237462374673276894279832749832423479823246327846]", "[-2.374623746732769e+47]"},
        {"[100000000000000000000]", "[1e+20]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseJson(c.text).toString(), c.expected);
    }
}

// Every file the public JSONTestSuite says a parser must accept (its y_
// files, kept with their licence in the fixtures).
TEST(Json, ReadsEveryTextTheJsonTestSuiteAccepts) {
    const std::filesystem::path suite =
        std::filesystem::path(HALVIX_TEST_FIXTURES) / "json_test_suite";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(suite)) {
        if (!entry.path().filename().string().starts_with("y_")) continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NO_THROW((void)parseJson(text));
    }
    EXPECT_EQ(files, 95);
}

TEST(Json, ReportsEachError) {
    const std::string leadingZero = "Leading zeros are not allowed in JSON numbers.";
    const std::string noDigit = "A JSON number needs a digit after its minus sign.";
    const std::string controlByte = "Control characters must be escaped in JSON strings.";
    const std::string invalidUtf8 = "Invalid UTF-8 in JSON string.";
    const std::string unpaired = "Unpaired surrogate in JSON \\u escape.";
    const std::string notHex = "Expected four hexadecimal digits after \\u in JSON.";
    const std::string trailing = "Unexpected trailing characters in JSON.";
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"", "Unexpected end of JSON."},
        {"   ", "Unexpected end of JSON."},
        {"[1,", "Unexpected end of JSON."},
        {"[1,]", "Unexpected JSON token starting with ']'."},
        {"nul", "Unexpected JSON token starting with 'n'."},
        {"trueish", trailing},
        {"[1 2]", kCommaError},
        {"[1", kCommaError},
        {R"({"a" 1})", kColonError},
        {R"({"a")", kColonError},
        {"{,}", kQuoteError},
        {R"({"a": 1,})", kQuoteError},
        {R"({"a": 1 "b": 2})", kCommaError},
        {R"("abc)", kQuoteError},
        // RFC 8259 white space is space, tab, line feed and carriage return.
        {"\f[]", "Unexpected JSON token starting with '\f'."},
        {"[]\v", trailing},
        {"[1,\v2]", "Unexpected JSON token starting with '\v'."},
        {"\xEF\xBB\xBF{}", "Unexpected JSON token starting with '\xEF'."},
        // Numbers: a zero starts no longer integer.
        {"007", leadingZero},
        {"00", leadingZero},
        {"[012]", leadingZero},
        {"-01", leadingZero},
        {"[-00]", leadingZero},
        {"01.5", leadingZero},
        {"-", noDigit},
        {"-x", noDigit},
        {"[-]", noDigit},
        {"--1", noDigit},
        {"- 1", noDigit},
        // Numbers beyond a double, quoted up to their first digits.
        {"1e400", "JSON number out of range: 1e400"},
        {"[-1.5E+309]", "JSON number out of range: -1.5E+309"},
        {std::string_view("-12345678901234567890123456789012345678901234567890e300"),
         "JSON number out of range: -1234567890123456789012345678901..."},
        // Fractions and exponents JSON does not allow.
        {"1.", "A JSON number needs a digit after its decimal point."},
        {"[1.]", "A JSON number needs a digit after its decimal point."},
        {"1.e3", "A JSON number needs a digit after its decimal point."},
        {"-0.x", "A JSON number needs a digit after its decimal point."},
        {"1e", "A JSON number needs a digit in its exponent."},
        {"1e+", "A JSON number needs a digit in its exponent."},
        {"1.5E-", "A JSON number needs a digit in its exponent."},
        {".5", "Unexpected JSON token starting with '.'."},
        {"-.5", noDigit},
        {"1.5.3", trailing},
        {"0x10", trailing},
        // Strings: no raw control byte, UTF-8 only.
        {"\"a\0b\""sv, controlByte},
        {"\"\t\"", controlByte},
        {"\"raw\nline\"", controlByte},
        {"\"\x01\"", controlByte},
        {"\"\x1f\"", controlByte},
        {"{\"\r\": 1}", controlByte},
        {"\"\x80\"", invalidUtf8},
        {"\"\xff\"", invalidUtf8},
        {"\"\xc3\"", invalidUtf8},
        {"\"caf\xc3", invalidUtf8},
        {"\"\xc0\xaf\"", invalidUtf8},         // an overlong '/'
        {"\"\xe0\x80\xaf\"", invalidUtf8},     // an overlong '/'
        {"\"\xed\xa0\x80\"", invalidUtf8},     // a surrogate
        {"\"\xf4\x90\x80\x80\"", invalidUtf8}, // above U+10FFFF
        {"\"\xf5\x80\x80\x80\"", invalidUtf8},
        {"\"\xe2\x82\"", invalidUtf8},
        {"[\"ok\", {\"\xfe\": 1}]", invalidUtf8},
        // Escapes.
        {R"("\ud800")", unpaired},
        {R"("\udc00")", unpaired},
        {R"("\udbff\udbff")", unpaired},
        {R"("\ud800\u0041")", unpaired},
        {R"("\ud83dx")", unpaired},
        {R"("\ude00\ud83d")", unpaired},
        {R"("\u00zz")", notHex},
        {R"("\u12")", notHex},
        {R"("\u-123")", notHex},
        {R"("\ud83d\u12")", notHex},
        {"\"\\u12", "Unterminated JSON escape sequence."},
        {"\"\\u", "Unterminated JSON escape sequence."},
        {R"("\x")", "Unsupported JSON escape sequence."},
        {R"("\U0041")", "Unsupported JSON escape sequence."},
        {R"("\'")", "Unsupported JSON escape sequence."},
        {"\"\\\x01\"", "Unsupported JSON escape sequence."},
        {"\"ab\\", "Unterminated JSON escape sequence."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { (void)parseJson(c.text); }), c.expected);
    }
}

// Bytes keeps what the program itself stored, ill-formed UTF-8 included;
// the rest of the grammar is the same.
TEST(Json, ReadsByteStringsWhenAskedTo) {
    // The default mode refuses these same bytes, as the rows for \xff, \xc3 and \x80 above show.
    // Here they pass unchanged, both as a value and as a member name.
    EXPECT_EQ(parseJson("[\"\xff\xc3\", {\"\x80\": 1}]", JsonStrings::Bytes).toString(),
              "[\xff\xc3, {\x80: 1}]");
    // A raw tab is still an error: this mode lifts the UTF-8 check, not the need to escape control
    // characters.
    EXPECT_EQ(errorOf([] { (void)parseJson("\"\t\"", JsonStrings::Bytes); }),
              "Control characters must be escaped in JSON strings.");
    EXPECT_EQ(errorOf([] { (void)parseJson("[01]", JsonStrings::Bytes); }),
              "Leading zeros are not allowed in JSON numbers.");
}

// A request body may start with a byte order mark (RFC 8259 section 8.1);
// one is skipped, as in findTopLevelStringMember, and only there.
TEST(Json, ReadsRequestBodies) {
    // The mark is gone before parsing starts, so the value shows no trace of it.
    EXPECT_EQ(parseJsonBody("\xEF\xBB\xBF{\"a\": 1}").toString(), "{a: 1}");
    EXPECT_EQ(parseJsonBody(" [1] ").toString(), "[1]");
    EXPECT_EQ(errorOf([] { (void)parseJsonBody("\xEF\xBB\xBF\xEF\xBB\xBF{}"); }),
              "Unexpected JSON token starting with '\xEF'.");
    // After the mark is skipped nothing is left, which is the same error as for an empty text.
    EXPECT_EQ(errorOf([] { (void)parseJsonBody("\xEF\xBB\xBF"); }), "Unexpected end of JSON.");
    // Two of the three bytes are not a mark, so nothing is skipped and the first byte is reported.
    EXPECT_EQ(errorOf([] { (void)parseJsonBody("\xEF\xBB{}"); }),
              "Unexpected JSON token starting with '\xEF'.");
}

// The search answers only for a text that is valid as a whole. It cannot stop at the first match,
// because a later member of the same name replaces it, even with a non-string, and a later error
// voids the answer. No value covers an absent member, a non-string and malformed text alike, while
// an empty string is a found value.
TEST(Json, FindsTopLevelStringMembers) {
    // 600 levels are more than the reader takes, so the row fails although the member before it is
    // well formed.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The object around these 511 arrays is a level too, which brings the row to exactly 512.
    const std::string atLimit = std::string(511, '[') + std::string(511, ']');
    const struct {
        std::string_view name;
        // The string is owned because some rows are built by concatenation, and a view of such a
        // temporary would dangle.
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", R"({"_csrf": "t0k", "a": 1})", "t0k"},
        {"after other members", R"({"a": [1, {"b": "c"}], "s": "x\"y", "n": null, "_csrf": "t"})",
         "t"},
        {"escaped value", R"({"_csrf": "a\u00e9\n\ud83d\ude00"})", "a\xc3\xa9\n\xf0\x9f\x98\x80"},
        {"escaped name", R"({"\u005f\u0063srf": "t"})", "t"},
        {"byte order mark", "\xEF\xBB\xBF {\"_csrf\": \"t\"}", "t"},
        {"white space", " \t\r\n{ \"_csrf\" : \"t\" } \n", "t"},
        {"the last one wins", R"({"_csrf": "first", "_csrf": "last"})", "last"},
        {"a last non-string wins", R"({"_csrf": "first", "_csrf": 1})", std::nullopt},
        {"a string after a non-string", R"({"_csrf": {}, "_csrf": "t"})", "t"},
        {"only nested", R"({"a": {"_csrf": "inner"}, "b": [{"_csrf": "x"}]})", std::nullopt},
        {"nested beside top level", R"({"a": {"_csrf": "inner"}, "_csrf": "outer"})", "outer"},
        {"a longer name", R"({"_csrf_token": "t"})", std::nullopt},
        {"a shorter name", R"({"_csr": "t"})", std::nullopt},
        {"not a string", R"({"_csrf": 12})", std::nullopt},
        {"an array", R"({"_csrf": ["t"]})", std::nullopt},
        {"empty string", R"({"_csrf": ""})", ""},
        {"empty object", "{}", std::nullopt},
        {"array root", R"([{"_csrf": "t"}])", std::nullopt},
        {"string root", R"("_csrf")", std::nullopt},
        {"malformed later", R"({"_csrf": "t", "a": [1,]})", std::nullopt},
        {"leading zero later", R"({"_csrf": "t", "a": 01})", std::nullopt},
        {"control byte later", "{\"_csrf\": \"t\", \"a\": \"\t\"}", std::nullopt},
        {"ill-formed UTF-8 later", "{\"_csrf\": \"t\", \"a\": \"\xff\"}", std::nullopt},
        {"ill-formed UTF-8 in the value", "{\"_csrf\": \"t\xc3\"}", std::nullopt},
        {"lone surrogate later", R"({"_csrf": "t", "a": "\ud800"})", std::nullopt},
        {"trailing text", R"({"_csrf": "t"} x)", std::nullopt},
        {"unterminated", R"({"_csrf": "t")", std::nullopt},
        {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"_csrf\": \"t\"}", std::nullopt},
        {"too deep", "{\"_csrf\": \"t\", \"a\": " + deep + "}", std::nullopt},
        {"deep within the limit", "{\"a\": " + atLimit + ", \"_csrf\": \"t\"}", "t"},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findTopLevelStringMember(c.text, "_csrf"), c.expected);
    }
    // An empty name is looked up like another name and does not mean that no name was given.
    EXPECT_EQ(findTopLevelStringMember(R"({"": "empty name"})", ""), "empty name");
}

// Arrays and objects are bounded alike. Depth 512 is accepted, while the refused texts here have
// 600 and 100000 levels.
TEST(Json, BoundsNesting) {
    // The brackets are never closed, yet the depth is what gets reported: the limit is met on the
    // way in, before the end of the text.
    const std::string deep(100000, '[');
    EXPECT_EQ(errorOf([&] { (void)parseJson(deep); }), "JSON nesting is too deep.");
    // Each step opens one object as the value of the member before it, so 600 steps make 600
    // levels.
    const std::string deepObjects = [] {
        std::string text;
        for (int i = 0; i < 600; ++i) text += R"({"a":)";
        return text;
    }();
    EXPECT_EQ(errorOf([&] { (void)parseJson(deepObjects); }), "JSON nesting is too deep.");
    // The limit itself still reads.
    const std::string atLimit = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(parseJson(atLimit).isArray());
}

// Each level is indented by two spaces, nil is written as null, and toJson ends the text with a
// line feed.
TEST(Json, WritesThePrettyForm) {
    Object inner;
    // A default-made Value is nil.
    inner.emplace("b", Value(Array{Value(true), Value()}));
    EXPECT_EQ(toJson(Value(inner)), "{\n  \"b\": [\n    true,\n    null\n  ]\n}\n");

    Object withEmpty;
    withEmpty.emplace("list", Value(Array{}));
    withEmpty.emplace("map", Value(Object{}));
    // Empty containers stay on one line. The text is searched for each member instead of compared
    // whole, so these checks do not depend on the layout around them.
    const std::string text = toJson(Value(std::move(withEmpty)));
    EXPECT_NE(text.find("\"list\": []"), std::string::npos);
    EXPECT_NE(text.find("\"map\": {}"), std::string::npos);

    // The root may be a plain number, not only an array or an object.
    EXPECT_EQ(toJson(Value(-5)), "-5\n");
    std::ostringstream out;
    // The last argument is the level at which the value stands. At level 1 the element is indented
    // by four spaces and the closing bracket by two. The opening bracket gets no indent and no
    // line feed follows the end, since the caller is already inside a line.
    writeJson(out, Value(Array{Value(1)}), 1);
    EXPECT_EQ(out.str(), "[\n    1\n  ]");
}

// Whatever a string holds, the text is JSON: control bytes escaped (a
// letter where JSON has one), ill-formed UTF-8 as one U+FFFD per maximal
// subpart, in member names as in values. Bytes keeps the bytes instead.
TEST(Json, WritesStringsAsJson) {
    using namespace std::string_view_literals;
    // U+FFFD in UTF-8.
    const std::string_view replacement = "\xef\xbf\xbd";
    // How many replacements appear depends on how far the bytes could have begun a character.
    // \xe2\x82 is a valid start cut short and gives one. \xc0 starts nothing, so \xc0\xaf gives
    // two. \xa0 may not follow \xed, nor \x90 follow \xf4, so those rows give one for each byte.
    // The slash and \x7f are written as they are, and the last column still escapes control bytes.
    const struct {
        std::string_view bytes;
        std::string utf8;
        std::string_view kept; // with JsonStrings::Bytes
    } cases[] = {
        {"a\"b\\c/d", R"(a\"b\\c/d)", R"(a\"b\\c/d)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
        {"\0\x01\x1f\x7f"sv, "\\u0000\\u0001\\u001f\x7f", "\\u0000\\u0001\\u001f\x7f"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xff", std::string(replacement), "\xff"},
        {"a\xc3", "a" + std::string(replacement), "a\xc3"},
        {"\xe2\x82x", std::string(replacement) + "x", "\xe2\x82x"},
        {"\xc0\xaf", std::string(replacement) + std::string(replacement), "\xc0\xaf"},
        {"\xed\xa0\x80\n",
         std::string(replacement) + std::string(replacement) + std::string(replacement) + "\\n",
         "\xed\xa0\x80\\n"},
        {"\xf4\x90\x80\x80",
         std::string(replacement) + std::string(replacement) + std::string(replacement) +
             std::string(replacement),
         "\xf4\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(toJson(Value(c.bytes)), "\"" + c.utf8 + "\"\n");
        EXPECT_EQ(toJson(Value(c.bytes), JsonStrings::Bytes), "\"" + std::string(c.kept) + "\"\n");
        // The same bytes serve as a member name here, which has to be escaped by the same rules or
        // the object would not be valid JSON.
        EXPECT_EQ(toJson(Value(Object{{std::string(c.bytes), Value(1)}})),
                  "{\n  \"" + c.utf8 + "\": 1\n}\n");
    }
}

// The shortest text that reads back to the same double, and a float stays
// a float when read back: an integral one keeps its ".0".
TEST(Json, WritesFloatsThatReadBackTheSame) {
    const struct {
        double number;
        std::string_view text;
    } cases[] = {
        {0.1, "0.1"},
        {12.99, "12.99"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toJson(Value(c.number)), std::string(c.text) + "\n");
        const Value back = parseJson(c.text);
        ASSERT_TRUE(back.isFloat());
        EXPECT_EQ(back.asFloat(), c.number);
    }
}

TEST(Json, RefusesNaNAndInfinities) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorOf([&] { (void)toJson(Value(Array{Value(infinity)})); }),
              "Cannot serialize inf to JSON: JSON numbers are finite.");
    EXPECT_EQ(errorOf([&] { (void)toJson(Value(-infinity)); }),
              "Cannot serialize -inf to JSON: JSON numbers are finite.");
    EXPECT_EQ(errorOf([&] { (void)toJson(Value(std::nan(""))); }),
              "Cannot serialize nan to JSON: JSON numbers are finite.");
}

TEST(Json, RefusesCallables) {
    auto function = makeRef<NativeFunction>(
        "f", 0, [](Interpreter&, const std::vector<Value>&, const SourceSpan&) { return Value(); });
    const Value nested(Array{Value(1), Value(CallablePtr(function))});
    EXPECT_EQ(errorOf([&] { (void)toJson(nested); }),
              "Cannot serialize value of type 'callable' to JSON.");
}

// Written text reads back as the same value: any UTF-8 string, control
// bytes included; with JsonStrings::Bytes, any byte string at all.
TEST(Json, RoundTripsValuesWithControlBytes) {
    std::string ascii;
    // Stops at 0x7f because a lone byte from 0x80 up is not UTF-8.
    for (int byte = 0; byte < 0x80; ++byte) ascii += static_cast<char>(byte);
    std::string allBytes;
    // The counter is an int so that it can reach 256; an unsigned char would wrap to 0 and the
    // loop would not end.
    for (int byte = 0; byte < 256; ++byte) allBytes += static_cast<char>(byte);
    // Puts the text under test in both places a string can stand, as a value and as a member name,
    // next to the smallest integer, an empty array and nil.
    const auto document = [](const std::string& text) {
        Object members;
        members.emplace("text", Value(text));
        members.emplace(text, Value(true));
        members.emplace("numbers", Value(Array{Value(std::numeric_limits<std::int64_t>::min()),
                                               Value(0), Value(std::int64_t{1} << 62)}));
        members.emplace("nested", Value(Object{{"empty", Value(Array{})}, {"nil", Value()}}));
        return Value(std::move(members));
    };
    const Value utf8 = document(ascii + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    // equals compares the values themselves, so a type lost on the way would show, which the text
    // form used above could hide.
    EXPECT_TRUE(parseJson(toJson(utf8)).equals(utf8));
    // allBytes is already ill-formed as UTF-8; the added bytes are a cut-off sequence and an
    // encoded surrogate.
    const Value bytes = document(allBytes + "\xc3 \xed\xa0\x80");
    EXPECT_TRUE(parseJson(toJson(bytes, JsonStrings::Bytes), JsonStrings::Bytes).equals(bytes));
    // Written as JSON, the same value is valid UTF-8 that any reader takes.
    EXPECT_FALSE(parseJson(toJson(bytes)).equals(bytes));
}

// Member names chosen to collide under std::hash are members like any
// others: each found, in order, and a repeated one replaced in place.
TEST(Json, ReadsObjectsOfKeysThatCollideUnderStdHash) {
    const std::vector<std::string> keys = test::stdHashCollidingKeys(3000);
    std::string text = test::jsonObjectOf(keys);
    // The last character is the closing brace, so inserting before it adds one more member. It
    // repeats the first name with the value -1.
    text.insert(text.size() - 1, ",\"" + keys.front() + "\":-1");
    const Value parsed = parseJson(text);
    ASSERT_TRUE(parsed.isObject());
    const Object& members = *parsed.asObject();
    // The repeated name must not add a member, so the size stays 3000.
    ASSERT_EQ(members.size(), keys.size());
    EXPECT_EQ(members.at(keys.front()).asInteger(), -1);
    // Starts at 1 because the first member now holds -1. The others hold their own index. ASSERT
    // ends the test at the first mismatch instead of reporting thousands.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        ASSERT_EQ(members.at(keys[i]).asInteger(), static_cast<std::int64_t>(i));
        // If the repeated name had moved to the end, each later name would stand one place too
        // early and fail here.
        ASSERT_EQ((members.begin() + static_cast<std::ptrdiff_t>(i))->first, keys[i]);
    }
}

TEST(Json, LoadsObjectFiles) {
    const test::TempDir dir;
    // Returns the path so that a call can stand inside the load. The stream is a temporary, closed
    // at the end of its statement, so the text is on disk before the path is used. Binary mode
    // keeps the bytes as given.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    // An absent file counts as an empty configuration, not as an error.
    const Value missing = loadJsonObjectFile(dir.path() / "absent.json");
    ASSERT_TRUE(missing.isObject());
    EXPECT_TRUE(missing.asObject()->empty());

    EXPECT_EQ(loadJsonObjectFile(write("ok.json", "{\"port\": 8080}\n")).toString(),
              "{port: 8080}");
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(write("array.json", "[]")); }),
              "Configuration root must be a JSON object.");
    // A config file gets no skipping of the byte order mark, unlike a request body.
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(write("bom.json", "\xEF\xBB\xBF{}")); }),
              "Unexpected JSON token starting with '\xEF'.");
    // A directory exists but cannot be read as a file, which is reported, in contrast to the
    // absent path above.
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(dir.path()); }),
              "Unable to open config file: " + dir.path().string());
}

} // namespace
} // namespace halvix
