#include "lang/interpreter.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "programs.hpp"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

namespace {

using halvix::Interpreter;
using halvix::Lexer;
using halvix::Parser;
using halvix::Program;

// fib(n), recursive. fib(27) is a workload of bench/compare_languages.py;
// fib(25) is also the route of bench/compare_python.py and BM_HandleFibRoute.
std::string fibSource(int n) {
    return "func fib(n) {\n"
           "    if (n < 2) { return n }\n"
           "    return fib(n - 1) + fib(n - 2)\n"
           "}\n"
           "fib(" + std::to_string(n) + ")\n";
}

// The other workloads of bench/compare_languages.py, the same programs it
// runs in python3, Lua 5.4, PHP and Node.
constexpr std::string_view kSquaresLoopSource = "let j = 0\n"
                                                "let total = 0\n"
                                                "while (j < 5000000) {\n"
                                                "    total = total + j * j\n"
                                                "    j = j + 1\n"
                                                "}\n";

constexpr std::string_view kClosureCallsSource = "func adder(step) {\n"
                                                 "    func add(n) { return n + step }\n"
                                                 "    return add\n"
                                                 "}\n"
                                                 "let add_one = adder(1)\n"
                                                 "let total = 0\n"
                                                 "let i = 0\n"
                                                 "while (i < 1000000) {\n"
                                                 "    total = add_one(total)\n"
                                                 "    i = i + 1\n"
                                                 "}\n";

constexpr std::string_view kFloatLoopSource = "let i = 0\n"
                                              "let x = 0.0\n"
                                              "while (i < 5000000) {\n"
                                              "    x = x * 1.0000001 + 0.5\n"
                                              "    i = i + 1\n"
                                              "}\n";

Program parse(std::string_view source) {
    Lexer lexer(source);
    return Parser(lexer).parseProgram();
}

void runProgram(benchmark::State& state, std::string_view source) {
    const Program program = parse(source);
    std::ostringstream output;
    std::istringstream input;
    for (auto _ : state) {
        // A new interpreter for each pass keeps the names declared by one run from meeting those
        // of the next; creating it is part of the measured time.
        Interpreter interpreter(output, input);
        interpreter.interpret(*program);
    }
}

void BM_Fib25(benchmark::State& state) { runProgram(state, fibSource(25)); }
BENCHMARK(BM_Fib25)->Unit(benchmark::kMillisecond);

void BM_Fib27(benchmark::State& state) { runProgram(state, fibSource(27)); }
BENCHMARK(BM_Fib27)->Unit(benchmark::kMillisecond);

void BM_SquaresLoop5M(benchmark::State& state) { runProgram(state, kSquaresLoopSource); }
BENCHMARK(BM_SquaresLoop5M)->Unit(benchmark::kMillisecond);

void BM_ClosureCalls1M(benchmark::State& state) { runProgram(state, kClosureCallsSource); }
BENCHMARK(BM_ClosureCalls1M)->Unit(benchmark::kMillisecond);

void BM_FloatLoop5M(benchmark::State& state) { runProgram(state, kFloatLoopSource); }
BENCHMARK(BM_FloatLoop5M)->Unit(benchmark::kMillisecond);

// The growth programs of bench/growth_bench.py, for n = state.range(0):
// each builds a value of n parts and reads it back.
std::string withCount(std::string_view source, std::int64_t count) {
    std::string text;
    for (const char c : source) text += c == 'N' ? std::to_string(count) : std::string(1, c);
    return text;
}

void runGrowth(benchmark::State& state, std::string_view source) {
    runProgram(state, withCount(source, state.range(0)));
}

constexpr std::string_view kArrayAppendsSource = "let a = []\n"
                                                 "let i = 0\n"
                                                 "while (i < N) {\n"
                                                 "    a[] = i\n"
                                                 "    i += 1\n"
                                                 "}\n"
                                                 "let sum = 0\n"
                                                 "loop (x in a) sum += x\n";

constexpr std::string_view kStringAppendsSource = "let s = \"\"\n"
                                                  "let i = 0\n"
                                                  "while (i < N) {\n"
                                                  "    s += \"x\"\n"
                                                  "    i += 1\n"
                                                  "}\n"
                                                  "let first = s[0]\n";

// n members, then n reads of them; the keys are n distinct strings.
constexpr std::string_view kObjectMembersSource = "let o = {}\n"
                                                  "let i = 0\n"
                                                  "while (i < N) {\n"
                                                  "    o[\"k\" + i] = i\n"
                                                  "    i += 1\n"
                                                  "}\n"
                                                  "let sum = 0\n"
                                                  "i = 0\n"
                                                  "while (i < N) {\n"
                                                  "    sum += o[\"k\" + i]\n"
                                                  "    i += 1\n"
                                                  "}\n";

void BM_ArrayAppends(benchmark::State& state) { runGrowth(state, kArrayAppendsSource); }
BENCHMARK(BM_ArrayAppends)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

// The same inside a function, whose compiled code keeps the array in a
// register: no temporary may still hold it when it grows.
void BM_ArrayAppendsInFunction(benchmark::State& state) {
    const std::string body = withCount(kArrayAppendsSource, state.range(0));
    runProgram(state, "func build() {\n" + body + "}\nbuild()\n");
}
BENCHMARK(BM_ArrayAppendsInFunction)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_StringAppends(benchmark::State& state) { runGrowth(state, kStringAppendsSource); }
BENCHMARK(BM_StringAppends)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_ObjectMembers(benchmark::State& state) { runGrowth(state, kObjectMembersSource); }
BENCHMARK(BM_ObjectMembers)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

} // namespace
