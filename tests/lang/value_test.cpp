#include "lang/ast.hpp"
#include "lang/environment.hpp"
#include "lang/errors.hpp"
#include "lang/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace halvix {
namespace {

CallablePtr native(const std::string& name, std::optional<std::size_t> arity = std::nullopt) {
    return makeRef<NativeFunction>(
        name, arity, [](Interpreter&, const std::vector<Value>& args, const SourceSpan&) {
            return Value(static_cast<std::int64_t>(args.size()));
        });
}

Value array(std::vector<Value> elements) { return Value(Array(std::move(elements))); }
Value object(Object members) { return Value(std::move(members)); }

// Values are copied constantly: a string is the only owned payload.
static_assert(sizeof(Value) <= 40);
// std::vector moves its elements when it grows only if the move cannot throw; otherwise it copies
// those that can be copied, which would make growing arrays of strings costly.
static_assert(std::is_nothrow_move_constructible_v<Value>);

TEST(Value, DefaultIsNilAndKindsAreNamed) {
    EXPECT_TRUE(Value().isNil());
    // The "s" row also guards overload choice: a character pointer converts to bool more readily
    // than to std::string, so without a fitting constructor it could end up as a Boolean.
    const struct {
        Value value;
        ValueKind kind;
        std::string_view name;
    } cases[] = {
        {Value(), ValueKind::Nil, "nil"},
        {Value(42), ValueKind::Integer, "integer"},
        {Value("s"), ValueKind::String, "string"},
        {Value(true), ValueKind::Boolean, "boolean"},
        {Value(native("f")), ValueKind::Callable, "callable"},
        {array({}), ValueKind::Array, "array"},
        {object({}), ValueKind::Object, "object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(c.value.typeName(), c.name);
    }
    // Accessors do not convert: asking an integer for its string throws instead of returning "1".
    EXPECT_THROW((void)Value(1).asString(), std::bad_variant_access);
}

// Containers go by their size, not their contents: an array holding one nil is truthy, an empty
// one is not. Strings are falsy only when empty, so "0" is truthy although the integer 0 is not.
TEST(Value, Truthiness) {
    const struct {
        Value value;
        bool truthy;
    } cases[] = {
        {Value(), false},         {Value(0), false},          {Value(-1), true},
        {Value(""), false},       {Value("0"), true},         {Value(false), false},
        {Value(true), true},      {Value(native("f")), true}, {array({}), false},
        {array({Value()}), true}, {object({}), false},        {object({{"k", Value()}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString());
        EXPECT_EQ(c.value.isTruthy(), c.truthy);
    }
}

// Kinds are never mixed: 1 differs from "1", and nil from false. Arrays and objects compare by
// content at depth, objects without regard to member order, while callables are equal only when
// they are the same object.
TEST(Value, Equality) {
    const CallablePtr f = native("f");
    // The strings with a zero byte are built with an explicit length of 3. A comparison that
    // stopped at the zero would see "a" on both sides and call them equal.
    const struct {
        std::string_view name;
        Value left;
        Value right;
        bool equal;
    } cases[] = {
        {"integer vs one-character string", Value(1), Value("1"), false},
        {"nil vs nil", Value(), Value(), true},
        {"nil vs false", Value(), Value(false), false},
        {"integers", Value(7), Value(7), true},
        {"strings byte for byte", Value(std::string("a\0b", 3)), Value(std::string("a\0c", 3)),
         false},
        {"booleans", Value(true), Value(true), true},
        {"same callable", Value(f), Value(f), true},
        {"two callables alike", Value(native("f")), Value(native("f")), false},
        {"arrays deep", array({Value(1), array({Value("x")})}),
         array({Value(1), array({Value("x")})}), true},
        {"arrays differ in length", array({Value(1)}), array({Value(1), Value(2)}), false},
        {"objects deep", object({{"a", Value(1)}, {"b", array({})}}),
         object({{"b", array({})}, {"a", Value(1)}}), true},
        {"objects differ in a value", object({{"a", Value(1)}}), object({{"a", Value(2)}}), false},
        {"objects differ in keys", object({{"a", Value(1)}}), object({{"b", Value(1)}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked, so a comparison that looks only at the left side's members
        // or length cannot pass.
        EXPECT_EQ(c.left.equals(c.right), c.equal);
        EXPECT_EQ(c.right.equals(c.left), c.equal);
    }
}

// Strings print without quotes, also inside containers, so the text form cannot be read back: the
// string "1" and the integer 1 look alike. The smallest integer has its own row because its
// magnitude does not fit in the same type, which breaks printing by negation.
TEST(Value, TextForms) {
    const struct {
        Value value;
        std::string_view text;
    } cases[] = {
        {Value(), "nil"},
        {Value(0), "0"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Value("plain"), "plain"},
        {Value(false), "false"},
        {Value(native("len", 1)), "<native len>"},
        {array({}), "[]"},
        {object({}), "{}"},
        {array({Value(1), Value("a"), array({Value(true), Value()})}), "[1, a, [true, nil]]"},
        {array({Value("x"), array({Value(2)})}), "[x, [2]]"},
        {object({{"k", array({Value("v")})}}), "{k: [v]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toString(), c.text);
}

// Members keep the order in which they were first set, in small objects
// and in large ones (which index their members).
TEST(Value, ObjectsKeepInsertionOrder) {
    EXPECT_EQ(object({{"b", Value(2)}, {"a", Value(1)}, {"c", Value(3)}}).toString(),
              "{b: 2, a: 1, c: 3}");
    Object large;
    std::string expected;
    // Keys go in from k40 down to k1, so insertion order differs from both numeric and
    // alphabetical order, and a sorted container would fail the comparison.
    for (int i = 40; i > 0; --i) {
        large.insert_or_assign("k" + std::to_string(i), Value(i));
        expected += (i == 40 ? "" : ", ") + ("k" + std::to_string(i)) + ": " + std::to_string(i);
    }
    large.insert_or_assign("k40", Value(0)); // replacing keeps the place
    // Unlike insert_or_assign, emplace leaves an existing member alone: k1 keeps the value 1, as
    // the expected text demands.
    EXPECT_FALSE(large.emplace("k1", Value(9)).second);
    // "k40: 40" is seven characters long and stands at the very front, where the replaced value
    // has to stay.
    expected.replace(expected.find("k40: 40"), 7, "k40: 0");
    EXPECT_EQ(Value(large).toString(), "{" + expected + "}");
    EXPECT_EQ(large.at("k17").asInteger(), 17);
    // k21 was inserted before k20 and k19 after it. Looking up both shows that members on either
    // side of the gap are still found, including those whose position moved up by one.
    EXPECT_EQ(large.erase("k20"), 1U);
    EXPECT_FALSE(large.contains("k20"));
    EXPECT_EQ(large.at("k19").asInteger(), 19);
    EXPECT_EQ(large.find("k21")->second.asInteger(), 21);
    EXPECT_EQ(large.size(), 39U);
}

// A host's fixed set of members, small or indexed, reads as if each had
// been added in turn.
TEST(Value, ObjectsFromDistinctNames) {
    for (const int count : {3, 40}) {
        SCOPED_TRACE(count);
        std::vector<Object::value_type> members;
        Object added;
        for (int i = count; i > 0; --i) {
            members.emplace_back("k" + std::to_string(i), Value(i));
            added.emplace("k" + std::to_string(i), Value(i));
        }
        Object made = Object::fromDistinct(std::move(members));
        EXPECT_EQ(Value(made).toString(), Value(added).toString());
        EXPECT_EQ(made.at("k2").asInteger(), 2);
        EXPECT_FALSE(made.emplace("k1", Value(9)).second);
        EXPECT_FALSE(made.contains("k0"));
    }
}

TEST(Value, CopiesShareArraysButNotStrings) {
    const Value first = array({Value(1)});
    const Value second = first;
    EXPECT_EQ(first.asArray(), second.asArray());
    // A const Value still allows this, because asArray hands out a pointer to the shared array;
    // the constness covers the Value, not the elements.
    first.asArray()->push_back(Value(2));
    EXPECT_EQ(second.toString(), "[1, 2]");
}

// What a value owns alone it changes in place; what it shares it copies
// first, so the other holder keeps what it had.
TEST(Value, OwningCopiesOnlyWhatIsShared) {
    const struct {
        std::string_view name;
        Value (*make)();
        void (*change)(Value&);
        std::string_view changed;
    } cases[] = {
        {"string", [] { return Value("a"); }, [](Value& value) { value.ownString() += "b"; }, "ab"},
        {"array", [] { return array({Value(1)}); },
         [](Value& value) { value.ownArray().push_back(Value(2)); }, "[1, 2]"},
        {"object",
         [] {
             return object({{"a", Value(1)}});
         },
         [](Value& value) { value.ownObject().insert_or_assign("b", Value(2)); }, "{a: 1, b: 2}"},
    };
    const auto payload = [](const Value& value) -> const void* {
        if (value.isString()) return &value.asString();
        if (value.isArray()) return value.asArray().get();
        return value.asObject().get();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value original = c.make();
        Value shared = original;
        c.change(shared);
        EXPECT_EQ(shared.toString(), c.changed);
        EXPECT_EQ(original.toString(), c.make().toString());
        EXPECT_NE(payload(shared), payload(original));

        Value alone = c.make();
        const void* const before = payload(alone);
        c.change(alone);
        EXPECT_EQ(alone.toString(), c.changed);
        EXPECT_EQ(payload(alone), before);
    }
}

TEST(NativeFunction, ArityAndText) {
    const CallablePtr any = native("any");
    EXPECT_FALSE(any->arity().has_value());
    EXPECT_EQ(any->toString(), "<native any>");
    EXPECT_EQ(native("two", 2)->arity(), std::optional<std::size_t>(2));
}

// Only the line varies. Tests pass different lines so that an error carrying the span of some
// other token is noticed.
Token name(const std::string& text, int line = 3) {
    return Token{TokenKind::Identifier, text, SourceSpan{0, line, 5, 1, line, 6}};
}

// Fails when the body throws nothing. An exception that is not a RuntimeError is not caught here,
// so it leaves the helper and fails the test through the framework. Message and span are both
// compared in full.
template <typename Body>
void expectRuntimeError(Body body, std::string_view message, const SourceSpan& span) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.span(), span);
    }
}

TEST(Environment, DefineGetAndShadow) {
    auto globals = Environment::make();
    globals->define("x", Value(1), false);
    auto inner = Environment::make(globals);
    EXPECT_TRUE(inner->isDefined("x"));
    EXPECT_FALSE(inner->isDefinedHere("x"));
    inner->define(name("x"), Value(2), false);
    // Assignment changes the nearest binding: the inner x goes from 2 to 3 and the global one
    // stays 1.
    inner->assign(name("x"), Value(3));
    EXPECT_EQ(inner->get(name("x")).asInteger(), 3);
    EXPECT_EQ(globals->get(name("x")).asInteger(), 1);
}

// Defining by plain string has no location, so the error carries the default span; defining by
// token reports the token's span. A constant found in an outer scope is still protected, and a
// failed assignment neither creates the name nor changes the value.
TEST(Environment, ErrorsNameTheVariableAndItsLocation) {
    auto globals = Environment::make();
    globals->define("limit", Value(10), true);
    auto inner = Environment::make(globals);
    expectRuntimeError([&] { globals->define("limit", Value(), false); },
                       "Variable 'limit' is already defined in this scope.", SourceSpan{});
    expectRuntimeError([&] { globals->define(name("limit", 7), Value(), false); },
                       "Variable 'limit' is already defined in this scope.", name("limit", 7).span);
    expectRuntimeError([&] { inner->assign(name("limit", 4), Value(1)); },
                       "Cannot reassign constant 'limit'.", name("limit", 4).span);
    expectRuntimeError([&] { inner->assign(name("ghost", 2), Value(1)); },
                       "Undefined variable 'ghost'.", name("ghost", 2).span);
    expectRuntimeError([&] { (void)inner->get(name("ghost", 9)); }, "Undefined variable 'ghost'.",
                       name("ghost", 9).span);
    EXPECT_FALSE(inner->isDefined("ghost"));
    EXPECT_EQ(globals->get(name("limit")).asInteger(), 10);
}

// Large scopes switch from a linear scan to a hash table; names must stay
// findable, distinct and in definition order across that switch.
TEST(Environment, ManyBindingsStayFindableAndOrdered) {
    auto scope = Environment::make();
    constexpr int kCount = 1000;
    // Even numbers are constants and odd ones are not, which is why the assignment below uses v1.
    for (int i = 0; i < kCount; ++i) scope->define("v" + std::to_string(i), Value(i), i % 2 == 0);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(scope->get(name("v" + std::to_string(i))).asInteger(), i);
    }
    EXPECT_FALSE(scope->isDefinedHere("v1000"));
    EXPECT_THROW(scope->define("v500", Value(), false), RuntimeError);
    scope->assign(name("v1"), Value("changed"));
    EXPECT_EQ(scope->get(name("v1")).asString(), "changed");
    // The count also shows that the rejected second v500 left no extra slot behind.
    ASSERT_EQ(scope->slots().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(scope->slotName(999), "v999");
}

TEST(ErrorFamily, LanguageErrorsShareABaseAndSignalsAreNotErrors) {
    const SourceSpan span{3, 1, 4, 5, 1, 6};
    EXPECT_STREQ(RuntimeError("Division by zero.", span).what(), "Division by zero.");
    // The three rounds throw a lexer, a parser and a runtime error in turn. One that did not
    // derive from HalvixError would escape the handler and fail the test.
    for (int kind = 0; kind < 3; ++kind) {
        try {
            if (kind == 0) throw LexError("lex", span);
            if (kind == 1) throw ParseError("parse", span);
            throw RuntimeError("run", span);
        } catch (const HalvixError& error) {
            EXPECT_EQ(error.span(), span);
        }
    }
    // The signals must stay outside the family, or a handler for HalvixError would swallow a break
    // or continue on its way to the loop.
    static_assert(!std::is_base_of_v<HalvixError, BreakSignal>);
    static_assert(!std::is_base_of_v<HalvixError, ContinueSignal>);
    // Lines and columns count from 1 even in a default span, hence the "1:1" in errors without a
    // location. The extra parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(SourceSpan{}, (SourceSpan{0, 1, 1, 0, 1, 1}));
}

} // namespace
} // namespace halvix
