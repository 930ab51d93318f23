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

// The same programs as bench/compare_python.py runs in python3.
constexpr std::string_view kFibSource = "func fib(n) {\n"
                                        "    if (n < 2) { return n }\n"
                                        "    return fib(n - 1) + fib(n - 2)\n"
                                        "}\n"
                                        "fib(25)\n";

constexpr std::string_view kLoopSource = "let i = 0\n"
                                         "let sum = 0\n"
                                         "while (i < 3000000) {\n"
                                         "    sum = sum + i\n"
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
        Interpreter interpreter(output, input);
        interpreter.interpret(*program);
    }
}

void BM_Fib25(benchmark::State& state) { runProgram(state, kFibSource); }
BENCHMARK(BM_Fib25)->Unit(benchmark::kMillisecond);

void BM_WhileLoop3M(benchmark::State& state) { runProgram(state, kLoopSource); }
BENCHMARK(BM_WhileLoop3M)->Unit(benchmark::kMillisecond);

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

void BM_StringAppends(benchmark::State& state) { runGrowth(state, kStringAppendsSource); }
BENCHMARK(BM_StringAppends)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_ObjectMembers(benchmark::State& state) { runGrowth(state, kObjectMembersSource); }
BENCHMARK(BM_ObjectMembers)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

} // namespace
