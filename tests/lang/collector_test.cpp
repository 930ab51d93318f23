#include "lang/environment.hpp"
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace halvix {
namespace {

using test::Script;

// `probe()` gives a new function each call, watched by `probes` through
// what it holds: a scope that holds one is freed when its function is.
void defineProbe(Interpreter& interpreter, std::vector<std::weak_ptr<const int>>& probes) {
    interpreter.defineNative("probe", 0, [&probes](Interpreter&, const auto&, const auto&) {
        auto held = std::make_shared<const int>(0);
        probes.push_back(held);
        return Value(makeRef<NativeFunction>(
            "held", 0, [held](Interpreter&, const auto&, const auto&) { return Value(*held); }));
    });
}

bool allFreed(const std::vector<std::weak_ptr<const int>>& probes) {
    return std::all_of(probes.begin(), probes.end(),
                       [](const std::weak_ptr<const int>& probe) { return probe.expired(); });
}

// Top-level functions and closures form cycles with their scopes; none may
// outlive the interpreter.
TEST(CycleCollector, DestroyingTheInterpreterFreesItsScopes) {
    std::vector<std::weak_ptr<const int>> probes;
    {
        Script script;
        defineProbe(script.interpreter(), probes);
        script.run("func f() { return f }\nconst inGlobals = probe()\n"
                   "func counter() { let n = 0\n let inCounter = probe()\n"
                   " func next() { n = n + 1\n return n }\n return next }\n"
                   "const tick = counter()\nconst holder = {list: [tick, f]}\n"
                   "route \"/r\" { return tick() }");
        ASSERT_EQ(probes.size(), 2U);
        EXPECT_FALSE(probes[0].expired() || probes[1].expired());
    }
    EXPECT_TRUE(allFreed(probes));
}

// A context's own cycles go with it; the image's scopes stay.
TEST(CycleCollector, EndingAContextFreesTheCyclesItMade) {
    std::vector<std::weak_ptr<const int>> probes;
    Script image;
    defineProbe(image.interpreter(), probes);
    image.run("func counter() { let n = 0\n let held = probe()\n"
              " func next() { n = n + 1\n return n }\n return next }");
    image.interpreter().freeze();
    {
        Script context(image);
        context.run("const tick = counter()\ntick()");
        ASSERT_EQ(probes.size(), 1U);
        EXPECT_FALSE(probes[0].expired());
    }
    EXPECT_TRUE(allFreed(probes));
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
