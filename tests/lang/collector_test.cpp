#include "lang/environment.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace halvix {
namespace {

using test::Script;

// Top-level functions and closures form cycles with their scopes; none may
// outlive the interpreter.
TEST(CycleCollector, DestroyingTheInterpreterFreesItsScopes) {
    const long before = Environment::liveCount();
    {
        Script script;
        script.run(
            "func f() { return f }\n"
            "func counter() { let n = 0\n func next() { n = n + 1\n return n }\n return next }\n"
            "const tick = counter()\nconst holder = {list: [tick, f]}\n"
            "route \"/r\" { return tick() }");
        EXPECT_GT(Environment::liveCount(), before + 1); // the globals and the counter's scope
    }
    EXPECT_EQ(Environment::liveCount(), before);
}

// A context's own cycles go with it; the image's scopes stay.
TEST(CycleCollector, EndingAContextFreesTheCyclesItMade) {
    Script image;
    image.run("func counter() { let n = 0\n func next() { n = n + 1\n return n }\n return next }");
    image.interpreter().freeze();
    const long before = Environment::liveCount();
    {
        Script context(image);
        context.run("const tick = counter()\ntick()");
        EXPECT_GT(Environment::liveCount(), before);
    }
    EXPECT_EQ(Environment::liveCount(), before);
    EXPECT_EQ(Script(image).eval("counter()()").toString(), "1");
}

TEST(CycleCollector, GarbageCyclesAreFreedWhileRunning) {
    Script script;
    script.run("func work(i) { func helper() { return i }\n return helper() }\n"
               "loop (let i = 0; i < 20000; i = i + 1) { work(i) }");
    // Each call left a scope and its helper in a cycle; collection keeps the
    // number of tracked scopes near the live ones.
    EXPECT_LT(script.interpreter().trackedEnvironmentCount(), 2100U);
}

TEST(CycleCollector, ReachableClosuresSurviveCollection) {
    Script script;
    script.run(
        "func counter() { let n = 10\n func next() { n = n + 1\n return n }\n return next }\n"
        "let kept = counter()\nlet inArray = [counter()]");
    const Value held = script.eval("counter()"); // referenced only from here
    for (int i = 0; i < 3; ++i) {
        script.run("loop (let i = 0; i < 3000; i = i + 1) { counter() }");
    }
    EXPECT_EQ(script.eval("kept()").toString(), "11");
    EXPECT_EQ(script.eval("inArray[0]()").toString(), "11");
    std::vector<Value> none;
    EXPECT_EQ(held.asCallable()->call(script.interpreter(), none, SourceSpan{}).toString(), "11");
}

} // namespace
} // namespace halvix
