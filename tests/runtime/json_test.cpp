#include "runtime/json.hpp"

#include "support/colliding_keys.hpp"
#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

namespace halvix {
namespace {

using test::errorOf;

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
        {"\t\v\f\r\n null", "nil"},
        {"true", "true"},
        {"false", "false"},
        {"007", "7"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {R"("a\/b")", "a/b"},
        {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
        {"\"raw\nline\x01\"", "raw\nline\x01"},
        {R"({"a": 1, "a": 2})", "{a: 2}"},
        {R"({"list": [true, null, {"x": "y"}]})", "{list: [true, nil, {x: y}]}"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        // \u escapes, as other writers send them, become UTF-8.
        {R"("\u0041\u00e9\u00E9")", "A\xc3\xa9\xc3\xa9"},
        {R"("\u20ac \ud83d\ude00")", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {R"("a\u0001b")", "a\x01"
                          "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseJson(c.text).toString(), c.expected);
    }
}

TEST(Json, ReportsEachError) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"", "Unexpected end of JSON."},
        {"   ", "Unexpected end of JSON."},
        {"[1,", "Unexpected end of JSON."},
        {"[1,]", "Unexpected JSON token starting with ']'."},
        {"nul", "Unexpected JSON token starting with 'n'."},
        {"[1 2]", kCommaError},
        {"[1", kCommaError},
        {"[1.5]", "JSON numbers with a fraction or exponent are not supported."},
        {"{\"n\": 2e3}", "JSON numbers with a fraction or exponent are not supported."},
        {R"({"a" 1})", kColonError},
        {R"({"a")", kColonError},
        {"{,}", kQuoteError},
        {R"({"a": 1,})", kQuoteError},
        {R"({"a": 1 "b": 2})", kCommaError},
        {R"("abc)", kQuoteError},
        {R"("\ud800")", "Invalid JSON unicode escape."},
        {R"("\udc00")", "Invalid JSON unicode escape."},
        {R"("\ud800\u0041")", "Invalid JSON unicode escape."},
        {R"("\u00zz")", "Invalid JSON unicode escape."},
        {"\"\\u12", "Unterminated JSON escape sequence."},
        {R"("\x")", "Unsupported JSON escape sequence."},
        {"\"ab\\", "Unterminated JSON escape sequence."},
        {"1.5", "JSON numbers with a fraction or exponent are not supported."},
        {"trueish", "Unexpected trailing characters in JSON."},
        {"-", "stoll"},
        {"-x", "stoll"},
        {"9223372036854775808", "stoll"},
        {"-9223372036854775809", "stoll"},
        {"99999999999999999999999", "stoll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { (void)parseJson(c.text); }), c.expected);
    }
}

TEST(Json, BoundsNesting) {
    const std::string deep(100000, '[');
    EXPECT_EQ(errorOf([&] { (void)parseJson(deep); }), "JSON nesting is too deep.");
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

TEST(Json, WritesThePrettyForm) {
    Object inner;
    inner.emplace("b", Value(Array{Value(true), Value()}));
    EXPECT_EQ(toJson(Value(inner)), "{\n  \"b\": [\n    true,\n    null\n  ]\n}\n");

    Object withEmpty;
    withEmpty.emplace("list", Value(Array{}));
    withEmpty.emplace("map", Value(Object{}));
    const std::string text = toJson(Value(std::move(withEmpty)));
    EXPECT_NE(text.find("\"list\": []"), std::string::npos);
    EXPECT_NE(text.find("\"map\": {}"), std::string::npos);

    EXPECT_EQ(toJson(Value(-5)), "-5\n");
    // Control bytes without a short escape are written as \u00XX.
    EXPECT_EQ(toJson(Value("a\"b\\c\td\ne\rf\fg\x80\x01\x1f")),
              "\"a\\\"b\\\\c\\td\\ne\\rf\\u000cg\x80\\u0001\\u001f\"\n");

    std::ostringstream out;
    writeJson(out, Value(Array{Value(1)}), 1);
    EXPECT_EQ(out.str(), "[\n    1\n  ]");
}

TEST(Json, RefusesCallables) {
    auto function = std::make_shared<NativeFunction>(
        "f", 0, [](Interpreter&, const std::vector<Value>&, const SourceSpan&) { return Value(); });
    const Value nested(Array{Value(1), Value(CallablePtr(function))});
    EXPECT_EQ(errorOf([&] { (void)toJson(nested); }),
              "Cannot serialize value of type 'callable' to JSON.");
}

TEST(Json, RoundTripsValuesWithControlBytes) {
    std::string allBytes;
    for (int byte = 1; byte < 256; ++byte) allBytes += static_cast<char>(byte);
    Object members;
    members.emplace("bytes", Value(allBytes));
    members.emplace("numbers", Value(Array{Value(std::numeric_limits<std::int64_t>::min()),
                                           Value(0), Value(std::int64_t{1} << 62)}));
    members.emplace("nested", Value(Object{{"empty", Value(Array{})}, {"nil", Value()}}));
    const Value original(std::move(members));
    EXPECT_TRUE(parseJson(toJson(original)).equals(original));
}

// Member names chosen to collide under std::hash are members like any
// others: each found, in order, and a repeated one replaced in place.
TEST(Json, ReadsObjectsOfKeysThatCollideUnderStdHash) {
    const std::vector<std::string> keys = test::stdHashCollidingKeys(3000);
    std::string text = test::jsonObjectOf(keys);
    text.insert(text.size() - 1, ",\"" + keys.front() + "\":-1");
    const Value parsed = parseJson(text);
    ASSERT_TRUE(parsed.isObject());
    const Object& members = *parsed.asObject();
    ASSERT_EQ(members.size(), keys.size());
    EXPECT_EQ(members.at(keys.front()).asInteger(), -1);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        ASSERT_EQ(members.at(keys[i]).asInteger(), static_cast<std::int64_t>(i));
        ASSERT_EQ((members.begin() + static_cast<std::ptrdiff_t>(i))->first, keys[i]);
    }
}

TEST(Json, LoadsObjectFiles) {
    const test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    const Value missing = loadJsonObjectFile(dir.path() / "absent.json");
    ASSERT_TRUE(missing.isObject());
    EXPECT_TRUE(missing.asObject()->empty());

    EXPECT_EQ(loadJsonObjectFile(write("ok.json", "{\"port\": 8080}\n")).toString(),
              "{port: 8080}");
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(write("array.json", "[]")); }),
              "Configuration root must be a JSON object.");
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(write("bom.json", "\xEF\xBB\xBF{}")); }),
              "Unexpected JSON token starting with '\xEF'.");
    EXPECT_EQ(errorOf([&] { (void)loadJsonObjectFile(dir.path()); }),
              "Unable to open config file: " + dir.path().string());
}

} // namespace
} // namespace halvix
