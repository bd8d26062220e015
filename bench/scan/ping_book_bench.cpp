// The ICMP worker's bookkeeping with n requests outstanding: one operation is
// accepting a request with its packet and completing another, found by
// identifier, so n stays constant. Each step should cost about log n.

#include <benchmark/benchmark.h>

#include <deque>

#include "agentlib/scan/PingBook.h"
#include "agentlib/scan/ScanRange.h"

namespace {

Poco::Net::IPAddress ipOf(uint32_t host) {
    std::string bytes = ipv4Bytes(host);
    return Poco::Net::IPAddress(bytes.data(), 4);
}

void acceptAndComplete(benchmark::State& state) {
    const auto outstanding = static_cast<uint32_t>(state.range(0));
    PingBook book;
    std::deque<std::pair<int, Poco::Net::IPAddress>> order;
    int64_t now = 1'000'000;
    uint32_t next = 0;
    InetAddr address;
    auto accept = [&] {
        Poco::Net::IPAddress ip = ipOf(0x0A000000 + (next++ % (1u << 20)));
        auto pending = book.add(ip, address, 1, nullptr, now + 3'000'000);
        int identifier = book.drawIdentifier();
        book.addPacket(pending, identifier, now);
        order.emplace_back(identifier, ip);
    };
    for (uint32_t i = 0; i < outstanding; ++i) accept();
    for (auto _ : state) {
        auto [identifier, ip] = order.front();
        order.pop_front();
        auto match = book.findByIdentifier(identifier, ip);
        if (match) book.remove(match->pending);
        accept();
        benchmark::DoNotOptimize(book.nextDeadline());
        ++now;
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(acceptAndComplete)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);

// An expiry pass with nothing due: only the earliest deadline is looked at.
void expiryPassNothingDue(benchmark::State& state) {
    PingBook book;
    InetAddr address;
    for (int64_t i = 0; i < state.range(0); ++i) {
        book.add(ipOf(0x0A000000 + static_cast<uint32_t>(i)), address, 1, nullptr, 10'000'000 + i);
    }
    for (auto _ : state) benchmark::DoNotOptimize(book.expired(1'000'000).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(expiryPassNothingDue)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oLogN);

}  // namespace
