// The per-datagram decision of the syslog session without the actors: the
// owning device found through the address index, the PRI read, the filters
// and the limiter; with 1 to 10,000 devices. And the forwarder's framing:
// records behind their 4-byte lengths, through gzip, for 150-byte lines.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "agent/v1/internal.pb.h"
#include "agentlib/schemas/Gzip.h"
#include "agentlib/syslog/DeviceAddressIndex.h"
#include "agentlib/syslog/RavlinDevice.h"
#include "agentlib/syslog/SyslogFilter.h"
#include "agentlib/syslog/SyslogPriority.h"

namespace {

InetAddr address(uint32_t n) {
    InetAddr a;
    a.set_addr(std::string{char(10), char(n >> 16), char(n >> 8), char(n)});
    return a;
}

void Decision(benchmark::State& state) {
    const auto devices = static_cast<uint32_t>(state.range(0));
    std::map<int64_t, ravlin::DevicePtr> table;
    for (uint32_t i = 0; i < devices; ++i) {
        RavlinDeviceStatus status;
        status.set_device_id(i + 1);
        *status.add_source_address() = address(i);
        status.set_status(RavlinDeviceStatus::APPROVED);
        status.mutable_severity_filter()->set_debug(true);
        table[i + 1] = ravlin::makeDevice(status, 10);
    }
    ravlin::DeviceAddressIndex index;
    index.rebuild(table);
    const std::string payload = "<14>Oct 11 22:14:15 host app[123]: " + std::string(110, 'x');
    // Datagram sources as the listener gives them: address bytes and a port.
    std::vector<InetAddr> sources;
    for (uint32_t i = 0; i < 1024; ++i) {
        sources.push_back(address((i * 7919) % devices));
        sources.back().set_port(40000 + int(i));
    }
    size_t n = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        const InetAddr& source = sources[n++ & 1023];
        ravlin::Device* device = index.findAddress(source.addr()).device;
        const SyslogPriority priority = parseSyslogPriority(payload);
        if (device && device->isApproved() && !device->filteredOut(priority) && device->limiter().tryConsume()) {
            ++device->stats().logsSent;
            ++sent;
        }
    }
    benchmark::DoNotOptimize(sent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Decision)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

void FramingAndGzip(benchmark::State& state) {
    syslog::v1::forwarder::ForwarderMessage message;
    auto* raw = message.mutable_log_raw();
    raw->set_log("<14>Oct 11 22:14:15 host app[123]: " + std::string(115, 'a' + 3));
    raw->set_exporter_src_addr("10.0.0.7");
    raw->set_exporter_id(7);
    raw->set_ingestion_time(1700000000000);
    const std::string record = message.SerializeAsString();
    const int batch = 10000;
    GzipWriter writer;
    std::string frame;
    for (auto _ : state) {
        writer.reset();
        frame.clear();
        for (int i = 0; i < batch; ++i) {
            const char length[4] = {0, 0, char(record.size() >> 8), char(record.size())};
            writer.write(std::string_view(length, 4), frame);
            writer.write(record, frame);
        }
        writer.finish(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["ratio"] = double(batch * (record.size() + 4)) / double(frame.size());
}
BENCHMARK(FramingAndGzip);

}  // namespace
