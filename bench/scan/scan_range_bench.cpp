// ScanRange: walking a /16 with exclusions, and the membership test the UDP
// listeners run per datagram.

#include <benchmark/benchmark.h>

#include "agentlib/scan/ScanRange.h"

namespace {

NmapScan slash16WithExclusions() {
    NmapScan scan;
    scan.mutable_subnet()->set_addr(ipv4Bytes(0x0A010000));  // 10.1.0.0
    scan.mutable_subnet()->set_mask(16);
    scan.set_original_mask_size(16);
    scan.set_typ(SCAN_DISCOVERY);
    for (uint32_t i = 0; i < 10; ++i) {
        InetRange* range = scan.add_excluded_ip_range();
        range->mutable_start()->set_addr(ipv4Bytes(0x0A010000 + i * 4096 + 100));
        range->mutable_end()->set_addr(ipv4Bytes(0x0A010000 + i * 4096 + 199));
    }
    return scan;
}

void iterateSlash16(benchmark::State& state) {
    NmapScan scan = slash16WithExclusions();
    for (auto _ : state) {
        ScanRange range(scan);
        uint64_t sum = 0;
        for (uint32_t host : range) sum += host;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(iterateSlash16)->Unit(benchmark::kMillisecond);

void contains(benchmark::State& state) {
    ScanRange range(slash16WithExclusions());
    uint32_t address = 0x0A010000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(range.contains(address));
        address = (address + 7919) & 0x0A01FFFF;
    }
}
BENCHMARK(contains);

}  // namespace
