#include "base/logger.hpp"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

// One request-log-sized entry to a redirected stream: the cost every served
// request pays for its console line.
void BM_LoggerEntry(benchmark::State& state) {
    std::ostringstream out;
    halvix::Logger logger(out);
    for (auto _ : state) {
        logger.route("GET /users/42 -> 200 (0.412 ms)");
        if (out.tellp() > (1 << 20)) out.str({});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerEntry);

} // namespace
