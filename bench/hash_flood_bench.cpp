#include "runtime/json.hpp"
#include "support/colliding_keys.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// As many keys as a 1.7 MB body holds.
constexpr std::int64_t kFloodKeyCount = 80000;

// A JSON object of keys that all collide under std::hash must parse as
// fast as one of random keys of the same length: members are indexed by a
// keyed hash an attacker cannot aim at.
void parseObjectOf(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(halvix::parseJson(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_JsonParseStdHashCollidingKeys(benchmark::State& state) {
    static const std::string text = halvix::test::jsonObjectOf(
        halvix::test::stdHashCollidingKeys(static_cast<std::size_t>(state.range(0))));
    parseObjectOf(state, text);
}
BENCHMARK(BM_JsonParseStdHashCollidingKeys)->Arg(kFloodKeyCount)->Unit(benchmark::kMillisecond);

void BM_JsonParseRandomKeys(benchmark::State& state) {
    static const std::string text = halvix::test::jsonObjectOf(
        halvix::test::randomKeys(static_cast<std::size_t>(state.range(0))));
    parseObjectOf(state, text);
}
BENCHMARK(BM_JsonParseRandomKeys)->Arg(kFloodKeyCount)->Unit(benchmark::kMillisecond);

} // namespace
