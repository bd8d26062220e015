// Flow counting per datagram (NetflowParser::parse) and the forwarder's
// frame build: FlowRaw encodings behind 4-byte lengths into one gzip member.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>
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

// v9 records are counted from their flowsets with the exporter's
// templates: 30 records of a 12-field template (48 bytes, as v5's).
void BM_ParseV9(benchmark::State& state) {
    Bytes primer;
    primer.u16(9).u16(1).u32(0).u32(0).u32(0).u32(0);
    primer.u16(0).u16(4 + 4 + 12 * 4).u16(256).u16(12);
    for (uint32_t field = 1; field <= 12; ++field) primer.u16(field).u16(4);
    Bytes b;
    b.u16(9).u16(30).u32(0).u32(0).u32(0).u32(0);
    b.u16(256).u16(4 + 48 * 30).raw(std::string(48 * 30, '\0'));
    run(state, b.s, primer.s);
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

// Records for the forwarder's frame: FlowRaw encodings around 1,400-byte
// datagrams, as many as asked.
std::vector<std::string> flowRawEncodings(int64_t count, const std::function<std::string(int64_t)>& datagram) {
    std::vector<std::string> encodings;
    for (int64_t i = 0; i < count; ++i) {
        FlowRaw r;
        r.set_flow(datagram(i));
        r.set_msp_id(7);
        r.set_exporter_id(42);
        r.set_sampling_rate(1);
        r.set_ingestion_time(1700000000 + i);
        r.set_exporter_src_addr("192.0.2.7");
        r.set_exporter_src_port(40000);
        r.set_exporter_dst_port(2055);
        encodings.push_back(r.SerializeAsString());
    }
    return encodings;
}

// Half structured, half noisy bytes: harder on deflate than real records.
std::string noisyDatagram(int64_t) {
    static uint32_t x = 12345;
    std::string flow(1400, '\0');
    for (size_t j = 0; j < flow.size(); ++j) {
        x = x * 1103515245 + 12345;
        flow[j] = (j % 48) < 24 ? char(j % 48) : char(x >> 24);
    }
    return flow;
}

// A NetFlow v5 datagram of 30 records as a router exports them: a few
// hundred inside hosts talking to a thousand outside ones on common service
// ports, counters and uptimes that vary from record to record.
std::string v5Datagram(int64_t n) {
    static uint32_t x = 777;
    auto next = [](uint32_t bound) {
        x = x * 1103515245 + 12345;
        return (x >> 8) % bound;
    };
    Bytes d;
    const uint32_t uptime = 86'400'000 + uint32_t(n) * 40;
    d.u16(5).u16(30).u32(uptime).u32(1'700'000'000 + uint32_t(n / 25)).u32(next(1'000'000'000)).u32(uint32_t(n) * 30);
    d.u8(0).u8(0).u16(0);
    const uint16_t services[] = {443, 80, 53, 22, 123, 993, 8080, 3389};
    for (int r = 0; r < 30; ++r) {
        const bool outbound = next(2) == 0;
        const uint32_t inside = 0x0A010000 + next(300), outside = 0x5DB80000 + next(1000) * 7;
        const uint32_t packets = 1 + next(next(8) == 0 ? 5000 : 20);
        const uint32_t protocol = next(5) == 0 ? 17 : 6;
        const uint16_t service = services[next(8)], ephemeral = uint16_t(32768 + next(28000));
        d.u32(outbound ? inside : outside).u32(outbound ? outside : inside).u32(0x0A0000FE);
        d.u16(outbound ? 2 : 1).u16(outbound ? 1 : 2).u32(packets).u32(packets * (40 + next(1460)));
        const uint32_t last = uptime - next(30'000);
        d.u32(last - next(60'000)).u32(last);
        d.u16(outbound ? ephemeral : service).u16(outbound ? service : ephemeral);
        d.u8(0).u8(protocol == 6 ? 0x18 | next(2) : 0).u8(protocol).u8(0);
        d.u16(0).u16(outbound ? 3320 : 0).u8(outbound ? 16 : 0).u8(outbound ? 0 : 16).u16(0);
    }
    return d.s;
}

size_t contentBytes(const std::vector<std::string>& encodings) {
    size_t content = 0;
    for (auto& e : encodings) content += 4 + e.size();
    return content;
}

// The forwarder's frame: the batch's records behind their 4-byte lengths in
// one gzip member, built as the forwarder builds it. Bytes/s counts the
// content.
void frameBuild(benchmark::State& state, const std::vector<std::string>& encodings) {
    GzipWriter writer;
    std::string frame;
    for (auto _ : state) {
        writer.reset();
        frame.clear();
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(contentBytes(encodings)));
    state.counters["ratio"] = double(contentBytes(encodings)) / double(frame.size());
}

// zlib alone over the same content, joined beforehand: the most any frame
// build at the default level can reach.
void gzipOnly(benchmark::State& state, const std::vector<std::string>& encodings) {
    std::string content;
    for (auto& e : encodings) {
        const uint32_t l = uint32_t(e.size());
        const char prefix[4] = {char(l >> 24), char(l >> 16), char(l >> 8), char(l)};
        content.append(prefix, 4);
        content += e;
    }
    std::string frame;
    for (auto _ : state) {
        frame.clear();
        gzipCompress(content, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

void BM_FrameBuild(benchmark::State& state) { frameBuild(state, flowRawEncodings(state.range(0), noisyDatagram)); }
BENCHMARK(BM_FrameBuild)->Arg(1000)->Arg(5000);

void BM_GzipOnly(benchmark::State& state) { gzipOnly(state, flowRawEncodings(state.range(0), noisyDatagram)); }
BENCHMARK(BM_GzipOnly)->Arg(1000)->Arg(5000);

void BM_FrameBuildV5(benchmark::State& state) { frameBuild(state, flowRawEncodings(state.range(0), v5Datagram)); }
BENCHMARK(BM_FrameBuildV5)->Arg(1000)->Arg(5000);

void BM_GzipOnlyV5(benchmark::State& state) { gzipOnly(state, flowRawEncodings(state.range(0), v5Datagram)); }
BENCHMARK(BM_GzipOnlyV5)->Arg(1000)->Arg(5000);

}  // namespace
