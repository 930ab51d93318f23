#include "programs.hpp"
#include "runtime/session.hpp"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

// Every request runs in a clone of the loaded session.
void cloneSession(benchmark::State& state, const std::string& source) {
    std::istringstream in;
    std::ostringstream out;
    halvix::RuntimeSession loaded(in, out, false);
    loaded.loadSource("/project/app/main.hvx", source);
    for (auto _ : state) benchmark::DoNotOptimize(loaded.clone());
}

void BM_CloneStarterSession(benchmark::State& state) {
    cloneSession(state, halvix::bench::starterSource());
}
BENCHMARK(BM_CloneStarterSession)->Unit(benchmark::kMicrosecond);

void BM_Clone1000DeclarationSession(benchmark::State& state) {
    cloneSession(state, halvix::bench::declarationsSource(1000));
}
BENCHMARK(BM_Clone1000DeclarationSession)->Unit(benchmark::kMicrosecond);

} // namespace
