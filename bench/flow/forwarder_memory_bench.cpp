// The flow forwarder's peak memory around one batch: records of 1,464-byte
// NetFlow v5 datagrams queued while the cluster is out of reach, then the
// send tick, which cuts the queue into gzip frames (8 MiB of content each by
// default) and keeps them in the disconnected buffer. Reports the peak
// resident size grown by the queue and by the frame build, against the batch
// bytes (the FlowRaw encodings queued).
//
// Its own main: one pass, seconds long.
//   build/bench/bench/bench_flow_forwarder_memory [records]

#include <malloc.h>

#include <cstdio>
#include <string>

#include "../net/session_bench_support.h"
#include "../support/ForwarderMemoryBench.h"
#include "agent/v1/flow_raw.pb.h"
#include "agentlib/flow/FlowProps.h"
#include "agentlib/flow/FlowTimers.h"
#include "agentlib/flow/FlowdexForwarder.h"

namespace {

// A v5 datagram of 30 records with varied hosts, ports and counters.
std::string v5Datagram(uint32_t n) {
    static uint32_t x = 777;
    auto next = [](uint32_t bound) {
        x = x * 1103515245 + 12345;
        return (x >> 8) % bound;
    };
    std::string d;
    auto u8 = [&](uint32_t v) { d.push_back(char(v)); };
    auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
    auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };
    const uint32_t uptime = 86'400'000 + n * 40;
    u16(5), u16(30), u32(uptime), u32(1'700'000'000 + n / 25), u32(next(1'000'000'000)), u32(n * 30), u32(0);
    for (int r = 0; r < 30; ++r) {
        const bool out = next(2) == 0;
        const uint32_t inside = 0x0A010000 + next(300), outside = 0x5DB80000 + next(1000) * 7;
        const uint32_t packets = 1 + next(next(8) == 0 ? 5000 : 20);
        u32(out ? inside : outside), u32(out ? outside : inside), u32(0x0A0000FE), u16(out ? 2 : 1), u16(out ? 1 : 2);
        u32(packets), u32(packets * (40 + next(1460)));
        const uint32_t last = uptime - next(30'000);
        u32(last - next(60'000)), u32(last), u16(out ? 32768 + next(28000) : 443), u16(out ? 443 : 32768 + next(28000));
        u8(0), u8(0x18), u8(6), u8(0), u16(0), u16(0), u8(24), u8(24), u16(0);
    }
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 100000;
    SessionBenchSystem system;
    // One batch: no tick before the bench's own, no cut for the queue count.
    system.set("FlowdexForwarder.send-period-ms", "3600000");
    system.set("FlowdexForwarder.max-queue-count", std::to_string(records + 10));
    registerFlowProps();
    system.start();

    ForwarderAcks acks;
    ActorRef forwarder =
        Actor::actorOf(FlowdexForwarder::props(true), rootActor(), "FlowdexForwarder_new", defaultDispatcher());

    malloc_trim(0);
    const long rssStart = statusKb("VmRSS");
    int64_t batchBytes = 0;
    for (long i = 0; i < records; ++i) {
        auto message = newMessage(Message::kInternalId);
        FlowRaw* raw = message->protocol.mutable_v1()->mutable_internal()->mutable_flow();
        raw->set_flow(v5Datagram(uint32_t(i)));
        raw->set_msp_id(7);
        raw->set_exporter_id(42);
        raw->set_sampling_rate(1);
        raw->set_ingestion_time(1700000000 + i);
        raw->set_exporter_src_addr("192.0.2.7");
        raw->set_exporter_src_port(40000);
        raw->set_exporter_dst_port(2055);
        batchBytes += int64_t(raw->ByteSizeLong());
        const bool chunkEnd = (i + 1) % 10000 == 0 || i + 1 == records;
        if (chunkEnd) message->ackTo = acks.ref();
        forwarder->tell(ActorRef(), std::move(message));
        if (chunkEnd) acks.waitForAck();
    }
    const long queuedHwm = statusKb("VmHWM") - rssStart;
    std::printf("%ld records queued: batch %.1f MB; peak resident +%.1f MB (%.2f x batch)\n", records,
                batchBytes / 1e6, queuedHwm / 1e3, queuedHwm * 1e3 / double(batchBytes));

    forwarder->tell(ActorRef(), FlowTimers::doSendFlows());
    auto marker = newMessage(Message::kInternalId);
    marker->protocol.mutable_v1()->mutable_internal()->mutable_flow()->set_flow("x");
    marker->ackTo = acks.ref();
    forwarder->tell(ActorRef(), std::move(marker));
    acks.waitForAck();
    const long builtHwm = statusKb("VmHWM") - rssStart;
    std::printf("after the frame build: peak resident +%.1f MB (%.2f x batch); resident now +%.1f MB\n",
                builtHwm / 1e3, builtHwm * 1e3 / double(batchBytes), (statusKb("VmRSS") - rssStart) / 1e3);

    forwarder->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(forwarder);
    return 0;
}
