// Token bucket admission and back-off draws: both sit on hot paths (every
// flow or syslog datagram of a limited device; every reconnect decision).
#include <benchmark/benchmark.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/core/TokenBucket.h"

static void BM_TokenBucketTryConsume(benchmark::State& state) {
    TokenBucket bucket;
    bucket.setRefillRate(1'000'000);
    bucket.setSize(2'000'000);
    bucket.setTokens(1'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(bucket.tryConsume());
}
BENCHMARK(BM_TokenBucketTryConsume);

static void BM_TokenBucketUnlimited(benchmark::State& state) {
    TokenBucket bucket;
    for (auto _ : state) benchmark::DoNotOptimize(bucket.tryConsume(3));
}
BENCHMARK(BM_TokenBucketUnlimited);

static void BM_ExponentialBackoffNext(benchmark::State& state) {
    Config::global().reset();
    Config::global().addStorage(std::make_shared<StorageVolatile>(
        StorageVolatile::Values{{"backoff-increase-rate", "300"}}));
    ExponentialBackoff backoff(1);
    backoff.init(-1, 30000, 420000);
    for (auto _ : state) benchmark::DoNotOptimize(backoff.next());
    Config::global().reset();
}
BENCHMARK(BM_ExponentialBackoffNext);
