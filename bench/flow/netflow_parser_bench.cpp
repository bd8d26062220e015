// Flow counting per datagram (NetflowParser::parse) and the forwarder's
// frame build: FlowRaw encodings behind 4-byte lengths into one gzip member.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/v1/flow_raw.pb.h"
#include "agentlib/core/Log.h"
#include "agentlib/flow/NetflowParser.h"
#include "agentlib/schemas/Gzip.h"

namespace {

class Bytes {
public:
    Bytes& u8(uint32_t v) {
        s.push_back(char(v));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Bytes& raw(const std::string& b) {
        s += b;
        return *this;
    }
    std::string s;
};

std::string ipfix(const std::vector<std::pair<uint16_t, std::string>>& sets) {
    Bytes body;
    for (auto& [id, b] : sets) body.u16(id).u16(uint32_t(4 + b.size())).raw(b);
    Bytes m;
    m.u16(10).u16(uint32_t(16 + body.s.size())).u32(1700000000).u32(1).u32(0).raw(body.s);
    return m.s;
}

void run(benchmark::State& state, const std::string& datagram, const std::string& primer = "") {
    setLogLevel(6);
    NetflowParser parser;
    if (!primer.empty()) parser.parse(reinterpret_cast<const uint8_t*>(primer.data()), primer.size());
    const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
    for (auto _ : state) {
        parser.parse(data, datagram.size());
        benchmark::DoNotOptimize(parser.flowCount());
    }
}

void BM_ParseV5(benchmark::State& state) {
    Bytes b;
    b.u16(5).u16(30).u32(0).u32(0).u32(0).u32(0).u32(0);
    b.raw(std::string(48 * 30, '\0'));
    run(state, b.s);
}
BENCHMARK(BM_ParseV5);

void BM_ParseV9(benchmark::State& state) {
    Bytes b;
    b.u16(9).u16(30).u32(0).u32(0).u32(0).u32(0);
    b.raw(std::string(1400, '\0'));
    run(state, b.s);
}
BENCHMARK(BM_ParseV9);

// 30 records of a 45-byte template of 18 fields.
void BM_ParseIpfixFixed(benchmark::State& state) {
    Bytes t;
    t.u16(256).u16(18);
    const uint16_t lengths[18] = {4, 4, 2, 2, 1, 1, 1, 4, 4, 4, 4, 4, 2, 2, 1, 1, 2, 2};
    for (int i = 0; i < 18; ++i) t.u16(uint32_t(i + 1)).u16(lengths[i]);
    const std::string primer = ipfix({{2, t.s}});
    run(state, ipfix({{256, std::string(45 * 30, '\1')}}), primer);
}
BENCHMARK(BM_ParseIpfixFixed);

// 30 records with two variable-length fields each.
void BM_ParseIpfixVariable(benchmark::State& state) {
    Bytes t;
    t.u16(257).u16(6).u16(8).u16(4).u16(12).u16(4).u16(82).u16(65535).u16(7).u16(2).u16(83).u16(65535).u16(11).u16(2);
    const std::string primer = ipfix({{2, t.s}});
    Bytes data;
    for (int r = 0; r < 30; ++r) {
        data.u32(1).u32(2).u8(8).raw("eth0/1/x").u16(80).u8(12).raw("uplink-port1").u16(443);
    }
    run(state, ipfix({{257, data.s}}), primer);
}
BENCHMARK(BM_ParseIpfixVariable);

// The forwarder's frame: records of 1,400-byte datagrams, as many as the
// argument, length-prefixed into one gzip member. Bytes/s counts the content.
void BM_FrameBuild(benchmark::State& state) {
    std::vector<std::string> encodings;
    uint32_t x = 12345;
    for (int i = 0; i < state.range(0); ++i) {
        FlowRaw r;
        std::string flow(1400, '\0');
        // Half structured, half noisy, like NetFlow records.
        for (size_t j = 0; j < flow.size(); ++j) {
            x = x * 1103515245 + 12345;
            flow[j] = (j % 48) < 24 ? char(j % 48) : char(x >> 24);
        }
        r.set_flow(flow);
        r.set_msp_id(7);
        r.set_exporter_id(42);
        r.set_sampling_rate(1);
        r.set_ingestion_time(1700000000 + i);
        r.set_exporter_src_addr("192.0.2.7");
        r.set_exporter_src_port(40000);
        r.set_exporter_dst_port(2055);
        encodings.push_back(r.SerializeAsString());
    }
    size_t content = 0;
    for (auto& e : encodings) content += 4 + e.size();
    GzipWriter writer;
    for (auto _ : state) {
        writer.reset();
        std::string frame;
        std::string prefix(4, '\0');
        for (auto& e : encodings) {
            const uint32_t l = uint32_t(e.size());
            prefix[0] = char(l >> 24);
            prefix[1] = char(l >> 16);
            prefix[2] = char(l >> 8);
            prefix[3] = char(l);
            writer.write(prefix, frame);
            writer.write(e, frame);
        }
        writer.finish(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content));
}
BENCHMARK(BM_FrameBuild)->Arg(1000)->Arg(5000);

}  // namespace
