// The syslog forwarder's memory while its cluster is out of reach: the peak
// resident size grown by 500,000 queued 150-byte records (the default
// RavlinForwarder.max-queue-count, which cuts the first frame) and by
// records past it until the disconnected buffer (max-buffered-bytes, 50 MB
// by default) is full and drops its oldest frames; against the payload bytes
// told to the forwarder. Lines are random printable text, so gzip saves
// little, the worst case for the buffer.
//
// Its own main: one pass, seconds long.
//   build/bench/bench/bench_syslog_forwarder_memory [records-after-the-queue]

#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>

#include "../net/session_bench_support.h"
#include "../support/ForwarderMemoryBench.h"
#include "agentlib/syslog/RavlinForwarder.h"
#include "agentlib/syslog/SyslogProps.h"

int main(int argc, char** argv) {
    const long after = argc > 1 ? std::atol(argv[1]) : 1000000;
    SessionBenchSystem system;
    registerSyslogProps();
    system.start();

    ForwarderAcks acks;
    // The new-cluster instance has no host until a session passes the
    // cloud's configuration on: it stays disconnected.
    ActorRef forwarder = Actor::actorOf(RavlinForwarder::props(true), rootActor(), "RavlinForwarder_new", defaultDispatcher());

    std::mt19937_64 random(42);
    std::uniform_int_distribution<int> printable(33, 126);
    auto sendRecords = [&](long count) {
        int64_t payload = 0;
        for (long i = 0; i < count; ++i) {
            auto message = newMessage(Message::kInternalId);
            auto* raw = message->protocol.mutable_v1()->mutable_internal()->mutable_forwarder_message()->mutable_log_raw();
            std::string line = "<14>Dec 16 12:00:00 host app[123]: ";
            while (line.size() < 150) line += char(printable(random));
            payload += int64_t(line.size());
            raw->set_log(std::move(line));
            raw->set_exporter_src_addr("10.0.0.7");
            raw->set_exporter_id(7);
            raw->set_ingestion_time(1700000000000 + i);
            const bool chunkEnd = (i + 1) % 10000 == 0 || i + 1 == count;
            if (chunkEnd) message->ackTo = acks.ref();
            forwarder->tell(ActorRef(), std::move(message));
            if (chunkEnd) acks.waitForAck();
        }
        return payload;
    };

    malloc_trim(0);
    const long rssStart = statusKb("VmRSS");
    std::printf("resident at the start: %ld kB\n", rssStart);
    const int64_t queued = sendRecords(499999);
    long hwm = statusKb("VmHWM");
    std::printf("499,999 records queued: payload %.1f MB; peak resident +%.1f MB (%.2f x payload); resident now +%.1f MB\n",
                queued / 1e6, (hwm - rssStart) / 1e3, (hwm - rssStart) * 1e3 / double(queued),
                (statusKb("VmRSS") - rssStart) / 1e3);
    const int64_t more = sendRecords(after + 1);
    hwm = statusKb("VmHWM");
    std::printf("%ld records more (frames cut and buffered past the limit): payload in all %.1f MB; peak resident "
                "+%.1f MB; resident now +%.1f MB (buffer limit %.1f MB)\n",
                after + 1, (queued + more) / 1e6, (hwm - rssStart) / 1e3, (statusKb("VmRSS") - rssStart) / 1e3,
                RavlinForwarder::bufferLimitBytes() / 1e6);
    forwarder->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(forwarder);
    return 0;
}
