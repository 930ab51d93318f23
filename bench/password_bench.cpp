#include "runtime/crypto.hpp"
#include "runtime/password.hpp"

#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <string>

namespace {

// hash(): twelve thousand SHA-256 rounds of about 110 bytes.
void BM_HashPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(halvix::hashPassword("correct horse"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

// The floor: the same number of one-shot OpenSSL digests over input of the
// same length, with nothing else done.
void BM_RawSha256Rounds(benchmark::State& state) {
    std::string input(64 + 1 + 13 + 1 + 32, 'a');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        for (std::uint32_t round = 0; round < halvix::kPasswordHashRounds; ++round) {
            SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
            input[round % 64] = static_cast<char>(digest[0]);
        }
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_RawSha256Rounds)->Unit(benchmark::kMillisecond);

} // namespace
