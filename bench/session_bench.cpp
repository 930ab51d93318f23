#include "programs.hpp"
#include "runtime/session.hpp"
#include "server/route_table.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>

namespace {

// Every request runs in a session over the loaded one: it should cost the
// same for the starter as for 1,000 declarations.
void requestSession(benchmark::State& state, const std::string& source) {
    std::istringstream in;
    std::ostringstream out;
    halvix::RuntimeSession loaded(in, out, halvix::DebugDumps{});
    halvix::server::RouteRegistry routes; // goes before the session
    loaded.interpreter().setDeclarations(&routes);
    loaded.loadSource("/project/app/main.hvx", source);
    loaded.freeze();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::make_unique<halvix::RuntimeSession>(loaded, halvix::RuntimeSession::OverImage{}));
    }
}

void BM_RequestSessionStarter(benchmark::State& state) {
    requestSession(state, halvix::bench::starterSource());
}
BENCHMARK(BM_RequestSessionStarter)->Unit(benchmark::kMicrosecond);

void BM_RequestSession1000Declarations(benchmark::State& state) {
    requestSession(state, halvix::bench::declarationsSource(1000));
}
BENCHMARK(BM_RequestSession1000Declarations)->Unit(benchmark::kMicrosecond);

} // namespace
