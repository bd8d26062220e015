// The signed token is built for every cloud connection attempt and agent-id
// request; the challenge response once per secondary-link login.

#include <string>

#include <benchmark/benchmark.h>

#include "agentlib/cloud/Authentication.h"

namespace {

void BM_signedToken(benchmark::State& state) {
    const std::string secret(40, 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Auth::signedToken(secret));
    }
}
BENCHMARK(BM_signedToken);

void BM_signedTokenThreads(benchmark::State& state) {
    const std::string secret(40, 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Auth::signedToken(secret));
    }
}
BENCHMARK(BM_signedTokenThreads)->Threads(4)->UseRealTime();

void BM_computeResponse(benchmark::State& state) {
    const std::string secret(40, 's');
    const std::string challenge(32, 'c');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Auth::computeResponse(secret, challenge));
    }
}
BENCHMARK(BM_computeResponse);

void BM_randomBytes16(benchmark::State& state) {
    unsigned char buffer[16];
    for (auto _ : state) {
        Auth::randomBytes(buffer, sizeof(buffer));
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_randomBytes16);

} // namespace
