// The cloud link through the cloud WebSocket actor to the test cloud on
// loopback, over TLS as the collector speaks to its cloud: small replies told
// at a steady rate and batched per send period (the sustained rate and the
// latency each class sees), the replay of 50 MB of kept frames after a
// reconnection, and the receiver's decoding of large cloud frames against the
// codec's own read of the same frame. KESTO_BENCH_CLOUD_TLS=0 runs them over
// plain HTTP instead, to tell TLS's share of a figure.
//
// The test cloud runs on a core of its own, so its decoding of every frame is
// not charged to the link. The paced replies run both with the collector's
// side (actor threads, select actor, timer, the producer of the replies)
// pinned to one core and free on every other core, round by round; the
// replay and the receive run pinned: see pinning below.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/codec/Codec.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloud_link_bench_support.h"
#include "../support/BenchCloudTransport.h"
#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"
#include "../codec/codec_bench_records.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The link's core and the test cloud's: the last two this process may use,
// unless KESTO_BENCH_LINK_CPU / KESTO_BENCH_CLOUD_CPU say otherwise (-1 for
// the link: on every core). With fewer than two cores nothing is pinned, and
// the test cloud's CPU is charged to the link. Threads inherit the mask of the
// thread that creates them, so the test cloud is built while the main thread
// sits on the cloud's core and the actor system is started from the link's.
struct Cores {
    int link = -1;
    int cloud = -1;
};

int envCpu(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

const Cores& cores() {
    static const Cores chosen = [] {
        Cores c;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return c;
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
        }
        if (allowed.size() < 2) return c;
        c.link = envCpu("KESTO_BENCH_LINK_CPU", allowed.back());
        c.cloud = envCpu("KESTO_BENCH_CLOUD_CPU", allowed[allowed.size() - 2]);
        return c;
    }();
    return chosen;
}

cpu_set_t startMask() {
    static const cpu_set_t mask = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        return set;
    }();
    return mask;
}

// Where the collector's side runs. Pinned: the link's core alone. Unpinned:
// every core the process may use but the test cloud's, wherever the scheduler
// puts each thread, as a deployed collector's threads run. The test cloud
// keeps its one core in both. That is what the collector meets in service (a
// cloud across the network never takes its cores), and it keeps the charge
// sound: the test cloud's threads, and only they, have a mask of that one core
// (see cloudThreadsCpuSeconds), while the link's, free to move, cannot be told
// apart by where they ran. With only two cores the two placements are one.
enum class Placement { Pinned, Unpinned };

const char* nameOf(Placement placement) { return placement == Placement::Pinned ? "pinned" : "unpinned"; }

cpu_set_t coreMask(int cpu) {
    cpu_set_t set = startMask();
    if (cpu >= 0) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    }
    return set;
}

cpu_set_t linkMask(Placement placement) {
    if (placement == Placement::Pinned) return coreMask(cores().link);
    cpu_set_t set = startMask();
    if (cores().cloud >= 0) CPU_CLR(cores().cloud, &set);
    return set;
}

void placeThisThread(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof(set), &set); }

void pinThisThread(int cpu) { placeThisThread(coreMask(cpu)); }

// CPU seconds the process spent outside the test cloud's threads (those
// whose mask is the cloud's core alone): the link's share, load or no load.
// Threads that ended count too (getrusage keeps them); the cloud's end only
// with the cloud.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<int> threadIds() {
    std::vector<int> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0) ids.push_back(tid);
        }
        closedir(tasks);
    }
    return ids;
}

bool isCloudThread(int tid) {
    if (cores().cloud < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof(set), &set) != 0) return false;
    return CPU_COUNT(&set) == 1 && CPU_ISSET(cores().cloud, &set);
}

double cloudThreadsCpuSeconds() {
    if (cores().cloud < 0) return 0;
    double total = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const int tid : threadIds()) {
        if (!isCloudThread(tid)) continue;
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
        if (FILE* stat = std::fopen(path.c_str(), "r")) {
            char text[1024] = {};
            const size_t n = std::fread(text, 1, sizeof(text) - 1, stat);
            std::fclose(stat);
            // Fields after the command's closing parenthesis: state is the
            // 3rd, utime the 14th, stime the 15th.
            const char* p = std::strrchr(text, ')');
            if (!p || n == 0) continue;
            unsigned long utime = 0;
            unsigned long stime = 0;
            if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
                total += static_cast<double>(utime + stime) / tick;
            }
        }
    }
    return total;
}

// Every thread of the process but the test cloud's onto `set`. A few of the
// collector's threads are the process's, started on first use and kept (the
// watcher of exchange deadlines): they would otherwise keep the placement of
// the round that started them.
void placeCollectorThreads(const cpu_set_t& set) {
    for (const int tid : threadIds()) {
        if (!isCloudThread(tid)) sched_setaffinity(tid, sizeof(set), &set);
    }
}

double linkCpuSeconds() { return processCpuSeconds() - cloudThreadsCpuSeconds(); }

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Rounds of each paced case (each placement once a round) and runs of the
// replay (medians are reported); 5 (1 in a smoke run) unless
// KESTO_BENCH_REPEATS says otherwise, e.g. 1 under a profiler.
int repeats() { return envCpu("KESTO_BENCH_REPEATS", fullOrSmoke(5, 1)); }

// A reply of about 200 bytes carrying its creation time; `atOnce` makes it
// a TCP `received` event (sent without waiting for the period).
MessagePtr reply(bool atOnce) {
    auto message = newMessage(7);
    message->ctx.mutable_gate_session()->set_id(7);
    std::string text = std::to_string(nowNs()) + ":" + std::string(180, 'r');
    if (atOnce) {
        message->protocol.mutable_v1()->mutable_tcp_event()->set_received(text);
    } else {
        message->protocol.mutable_v1()->mutable_gate()->mutable_log_message()->set_message(text);
    }
    return message;
}

int64_t stampOf(const Message& m) {
    const std::string& text = m.v1().has_tcp_event() ? m.v1().tcp_event().received() : m.v1().gate().log_message().message();
    return std::stoll(text.substr(0, text.find(':')));
}

// Plays the agent: relays what the benchmark tells it, confirms with PURGE,
// answers associate with REPLAY, counts cloud messages. The waiter is woken
// only once the count reaches `wakeAt`: a wake-up crosses to the cloud's
// core (a futex and an interrupt, dearer still in a virtual machine), a
// cost the codec's side of the comparison never pays.
class BenchAgent : public Actor {
public:
    using Actor::receive;
    BenchAgent(std::string url, std::shared_ptr<Association> association, Tally* connected, Tally* received,
               const std::atomic<int64_t>* wakeAt)
        : m_url(std::move(url)),
          m_association(std::move(association)),
          m_connected(connected),
          m_received(received),
          m_wakeAt(wakeAt) {}

    void preStart() override {
        m_link = actorOf(ActorProps::webSocket(m_url, "bench-secret", "", "", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                               m_association),
                         "WebSocket");
    }

    void receive(std::shared_ptr<Message const> const& message) override {
        if (message->id == Message::kSystemId) return;
        // As the agent does: the cell's reference, not a copy per record.
        if (cell()->sender() != m_link) {
            tell(m_link, message, self());
            return;
        }
        const AgentMsg& v1 = message->v1();
        if (v1.internal().has_agent() && v1.internal().agent().op() == AgentProtobuf::CONNECTED) {
            m_connected->add(0);
        } else if (v1.gate().has_cloud_sequence()) {
            m_association->m_receivedCloudToPremise = v1.gate().cloud_sequence().sequence();
            m_association->m_receivedPremiseToCloud = v1.gate().cloud_sequence().received();
            control(WebSocketControl::PURGE, v1.gate().cloud_sequence().received());
        } else if (v1.gate().has_associate()) {
            control(WebSocketControl::REPLAY, v1.gate().associate().sequence());
        } else if (++m_count >= m_wakeAt->load(std::memory_order_relaxed)) {
            m_received->add(m_count - m_reported);
            m_reported = m_count;
        }
    }

private:
    void control(WebSocketControl::Op op, int64_t seq) {
        auto m = newMessage(Message::kInternalId);
        WebSocketControl* c = m->protocol.mutable_v1()->mutable_internal()->mutable_websocket_control();
        c->set_op(op);
        c->set_seq(seq);
        tell(m_link, m, self());
    }

    std::string m_url;
    std::shared_ptr<Association> m_association;
    Tally* m_connected;
    Tally* m_received;
    const std::atomic<int64_t>* m_wakeAt;
    ActorRef m_link;
    int64_t m_count = 0;
    int64_t m_reported = 0;
};

struct BenchCloudLink {
    explicit BenchCloudLink(bool associate, Placement placement = Placement::Pinned,
                            std::shared_ptr<Association> kept = std::make_shared<Association>())
        : association(std::move(kept)), placement(placement) {
        prepareCloudLinkBench(system);
        // As the service trusts its cloud's chain: the verifying context.
        if (sim.tls() && !cloudsim::trustSharedCaInVerifyingContext()) {
            std::fprintf(stderr, "cannot read the test cloud's CA\n");
            std::abort();
        }
        system.set("WebSocket.send-period", "250");
        placeThisThread(linkMask(placement));
        system.start();
        sim.setTokenCheck(false);
        sim.setRecordFrames(false);
        sim.setAssociateOnConnect(associate);
        agent = Actor::actorOf(Props([this]() -> Actor* {
                                   return new BenchAgent(sim.baseUrl(), association, &connected, &received, &wakeAt);
                               }),
                               rootActor(), "MainAgent_bench", defaultDispatcher());
    }
    ~BenchCloudLink() {
        setInterfaceSource(nullptr);
        ActorProps::resetToPlaceholders();
        pinThisThread(-1);
    }

    // Connected, and every thread of the collector's side placed.
    bool waitConnected() {
        const bool up = connected.waitUntil([](Tally& t) { return t.messages > 0; }, std::chrono::seconds(30));
        placeCollectorThreads(linkMask(placement));
        return up;
    }

    SessionBenchSystem system;
    std::shared_ptr<Association> association;
    Placement placement;
    // Built on the cloud's core: its server threads stay there.
    int cloudCore = (pinThisThread(cores().cloud), cores().cloud);
    cloudsim::CloudSim sim{benchCloudOptions()};
    Tally connected;
    Tally received;
    // Cloud messages counted before `received` is told.
    std::atomic<int64_t> wakeAt{std::numeric_limits<int64_t>::max()};
    ActorRef agent;
};

// A ledger predicate that counts the accepted messages once each: the test
// cloud calls it under its lock after every frame.
struct MessagesAtLeast {
    size_t target;
    size_t seenFrames = 0;
    size_t seenMessages = 0;
    bool operator()(const cloudsim::CloudLinkLedger& ledger) {
        for (; seenFrames < ledger.accepted.size(); ++seenFrames) seenMessages += ledger.accepted[seenFrames].messages.size();
        return seenMessages >= target;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Six seconds; one in a smoke run.
double pacedSeconds() { return fullOrSmoke(6.0, 1.0); }

// What one paced round measured.
struct PacedRound {
    bool complete = false;
    double perLinkCpuS = 0;
    double linkCpuShare = 0;
    double deliveredPerS = 0;
    double batchedP50 = 0;
    double batchedP99 = 0;
    double batchedMax = 0;
    double atOnceP50 = 0;
    double atOnceP99 = 0;
    double atOnceMax = 0;
    double frames = 0;
};

// One round on a fresh link placed as told: `batchedRate` replies per second
// of the batched class (gate log messages, one frame per 250 ms period) and
// `atOnceRate` of an immediate class (TCP `received`, a frame at once), told
// at a steady rate for six seconds. The latency is a reply's creation to its
// frame's arrival at the test cloud, per class; delivered is every reply over
// the time from the first creation to the last arrival; per_link_cpu_s is
// replies per CPU second of the link's side (the agent stand-in, the
// WebSocket actor, its receiver, the select actor and timer) without the
// producer's own thread, which shares its cores: the latency is measured with
// the producer's load on them.
PacedRound pacedRound(Placement placement, double batchedRate, double atOnceRate) {
    PacedRound round;
    BenchCloudLink link(false, placement);
    if (!link.waitConnected()) return round;
    int64_t batched = 0;
    int64_t atOnce = 0;
    const Clock::time_point start = Clock::now();
    double cpu = linkCpuSeconds() - threadCpuSeconds();
    for (;;) {
        const double elapsed = seconds(Clock::now() - start);
        if (elapsed >= pacedSeconds()) break;
        const auto batchedDue = static_cast<int64_t>(batchedRate * elapsed);
        const auto atOnceDue = static_cast<int64_t>(atOnceRate * elapsed);
        // Interleaved as they fall due, not class by class.
        while (batched < batchedDue || atOnce < atOnceDue) {
            const bool nextAtOnce = atOnce < atOnceDue &&
                                    (batched >= batchedDue || static_cast<double>(atOnce) / atOnceRate <=
                                                                  static_cast<double>(batched) / batchedRate);
            link.agent->tell(ActorRef(), reply(nextAtOnce));
            ++(nextAtOnce ? atOnce : batched);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    round.complete =
        link.sim.waitForLedger(MessagesAtLeast{static_cast<size_t>(batched + atOnce)}, std::chrono::seconds(60));
    cpu = linkCpuSeconds() - threadCpuSeconds() - cpu;
    std::vector<double> batchedMs;
    std::vector<double> atOnceMs;
    Clock::time_point last = start;
    const cloudsim::CloudLinkLedger ledger = link.sim.ledger();
    for (const auto& frame : ledger.accepted) {
        last = std::max(last, frame.arrived);
        const double arrivedNs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(frame.arrived.time_since_epoch()).count());
        for (const MessagePtr& m : frame.messages) {
            (m->v1().has_tcp_event() ? atOnceMs : batchedMs).push_back((arrivedNs - static_cast<double>(stampOf(*m))) / 1e6);
        }
    }
    const auto delivered = static_cast<double>(batchedMs.size() + atOnceMs.size());
    round.deliveredPerS = delivered / seconds(last - start);
    round.perLinkCpuS = delivered / cpu;
    round.linkCpuShare = cpu / seconds(last - start);
    round.batchedP50 = percentile(batchedMs, 0.50);
    round.batchedP99 = percentile(batchedMs, 0.99);
    round.batchedMax = percentile(batchedMs, 1.0);
    round.atOnceP50 = percentile(atOnceMs, 0.50);
    round.atOnceP99 = percentile(atOnceMs, 0.99);
    round.atOnceMax = percentile(atOnceMs, 1.0);
    round.frames = static_cast<double>(ledger.accepted.size());
    link.agent.reset();
    return round;
}

double medianOf(const std::vector<PacedRound>& rounds, double PacedRound::*figure) {
    std::vector<double> values;
    for (const PacedRound& round : rounds) values.push_back(round.*figure);
    return median(std::move(values));
}

// The paced rounds with the link pinned and unpinned, alternating: a fresh
// link each round, which placement goes first swapping every round, so that a
// change in the machine's load falls on both alike. Each figure is the
// median of its placement's rounds, under `pinned_` and `unpinned_`;
// cpu_per_reply_ratio is the unpinned link's CPU per reply over the pinned
// one's (the ratio of the medians of per_link_cpu_s), _min and _max the
// range of that ratio within single rounds. 5 rounds (1 in a smoke run)
// unless KESTO_BENCH_REPEATS says otherwise.
void BM_CloudLinkPacedReplies(benchmark::State& state) {
    const double batchedRate = static_cast<double>(state.range(0));
    const double atOnceRate = static_cast<double>(state.range(1));
    std::vector<PacedRound> pinned;
    std::vector<PacedRound> unpinned;
    std::vector<double> roundRatios;
    for (auto _ : state) {
        for (int round = 0; round < repeats() && !state.error_occurred(); ++round) {
            const bool pinnedFirst = round % 2 == 0;
            for (Placement placement : {pinnedFirst ? Placement::Pinned : Placement::Unpinned,
                                        pinnedFirst ? Placement::Unpinned : Placement::Pinned}) {
                const PacedRound measured = pacedRound(placement, batchedRate, atOnceRate);
                if (!measured.complete) {
                    const std::string why =
                        std::string("not every reply reached the test cloud within a minute (") + nameOf(placement) + ")";
                    state.SkipWithError(why.c_str());
                    break;
                }
                (placement == Placement::Pinned ? pinned : unpinned).push_back(measured);
            }
            if (!state.error_occurred()) roundRatios.push_back(pinned.back().perLinkCpuS / unpinned.back().perLinkCpuS);
        }
        state.SetIterationTime(pacedSeconds() * static_cast<double>(pinned.size() + unpinned.size()));
    }
    if (state.error_occurred()) return;
    state.SetLabel(benchCloudTransport());
    state.counters["offered_per_s"] = batchedRate + atOnceRate;
    for (Placement placement : {Placement::Pinned, Placement::Unpinned}) {
        const std::vector<PacedRound>& rounds = placement == Placement::Pinned ? pinned : unpinned;
        const std::string prefix = std::string(nameOf(placement)) + "_";
        // Replies per CPU second of the link: what one core carries when
        // nobody else wants it.
        state.counters[prefix + "per_link_cpu_s"] = medianOf(rounds, &PacedRound::perLinkCpuS);
        state.counters[prefix + "link_cpu_share"] = medianOf(rounds, &PacedRound::linkCpuShare);
        state.counters[prefix + "delivered_per_s"] = medianOf(rounds, &PacedRound::deliveredPerS);
        state.counters[prefix + "frames"] = medianOf(rounds, &PacedRound::frames);
        if (batchedRate > 0) {
            state.counters[prefix + "batched_p50_ms"] = medianOf(rounds, &PacedRound::batchedP50);
            state.counters[prefix + "batched_p99_ms"] = medianOf(rounds, &PacedRound::batchedP99);
            state.counters[prefix + "batched_max_ms"] = medianOf(rounds, &PacedRound::batchedMax);
        }
        if (atOnceRate > 0) {
            state.counters[prefix + "atonce_p50_ms"] = medianOf(rounds, &PacedRound::atOnceP50);
            state.counters[prefix + "atonce_p99_ms"] = medianOf(rounds, &PacedRound::atOnceP99);
            state.counters[prefix + "atonce_max_ms"] = medianOf(rounds, &PacedRound::atOnceMax);
        }
    }
    state.counters["cpu_per_reply_ratio"] =
        medianOf(pinned, &PacedRound::perLinkCpuS) / medianOf(unpinned, &PacedRound::perLinkCpuS);
    state.counters["cpu_per_reply_ratio_min"] = percentile(roundRatios, 0.0);
    state.counters["cpu_per_reply_ratio_max"] = percentile(roundRatios, 1.0);
}
// The rates of a measurement; a smoke run takes the mixed one alone, which
// goes through both classes.
void pacedRates(benchmark::internal::Benchmark* bench) {
    if (!benchSmoke()) {
        bench->Args({50000, 0});
        bench->Args({100000, 0});
        bench->Args({0, 5000});
        bench->Args({0, 20000});
    }
    bench->Args({50000, 2000});
}
BENCHMARK(BM_CloudLinkPacedReplies)
    ->ArgNames({"batched_per_s", "atonce_per_s"})
    ->Apply(pacedRates)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 500 kept frames of about 100 KB of random bytes (gzip cannot shrink them:
// 50 MB go over the wire), built once. Together just under the default
// "WebSocket.max-sent-queue-bytes" (50,000,000): the most a link keeps; at
// the limit it refuses to connect at all. A smoke run keeps 20 (2 MB).
const std::vector<SentBatch>& replayBatches() {
    static const std::vector<SentBatch> batches = [] {
        std::vector<SentBatch> built;
        std::mt19937_64 random(15);
        const int frames = fullOrSmoke(500, 20);
        for (int i = 0; i < frames; ++i) {
            SentBatch batch;
            batch.sequence = i;
            auto premise = cloudsim::gateRecord([&](GateMsg& g) {
                g.mutable_premise_sequence()->set_sequence(batch.sequence);
                g.mutable_premise_sequence()->set_received(-1);
            });
            std::string bytes(99800, '\0');
            for (size_t j = 0; j < bytes.size(); j += 8) {
                const uint64_t word = random();
                std::memcpy(bytes.data() + j, &word, std::min<size_t>(8, bytes.size() - j));
            }
            auto data = newMessage(7);
            data->protocol.mutable_v1()->mutable_tcp_event()->set_received(bytes);
            writeV1Frame(premise, std::vector<MessagePtr>{data}, batch.frame);
            built.push_back(std::move(batch));
        }
        return built;
    }();
    return batches;
}

// The kept frames written again after a connection to the same association:
// from CONNECTED at the agent to the last frame accepted by the test cloud.
void BM_CloudLinkReplay50MB(benchmark::State& state) {
    const std::vector<SentBatch>& batches = replayBatches();
    for (auto _ : state) {
        state.PauseTiming();
        auto association = std::make_shared<Association>();
        for (const SentBatch& batch : batches) {
            association->nextSequence();
            association->append(batch);
        }
        BenchCloudLink link(true, Placement::Pinned, association);
        if (!link.waitConnected()) {
            state.SkipWithError("the link did not connect");
            break;
        }
        const auto start = Clock::now();
        state.ResumeTiming();
        const bool all = link.sim.waitForLedger(
            [&](const cloudsim::CloudLinkLedger& l) { return l.accepted.size() >= batches.size(); },
            std::chrono::minutes(5));
        state.SetIterationTime(seconds(Clock::now() - start));
        if (!all) state.SkipWithError("the replay did not complete");
        state.counters["MB"] = static_cast<double>(association->maxUnackBytes()) / 1e6;
        state.SetLabel(benchCloudTransport());
        link.agent.reset();
    }
}
BENCHMARK(BM_CloudLinkReplay50MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(repeats())
    ->ReportAggregatesOnly(true);

// The codec's side of a round: `frames` reads of the frame, each frame's
// records freed before the next read, as the codec's own benchmark does.
// Out of line and on a boundary of its own: the loop's place in this file
// otherwise moves with any change elsewhere in it, and with it the codec's
// rate by several per cent between builds of the same codec.
[[gnu::noinline, gnu::aligned(64)]] void codecReads(std::vector<MessagePtr>& out, const std::string& frame,
                                                    int frames) {
    for (int i = 0; i < frames; ++i) {
        out.clear();
        benchmark::DoNotOptimize(readV1Frame(out, frame.data(), frame.size()));
    }
    out.clear();
}

// The receiver against the codec, alternating in rounds on the link's core:
// the codec reads the frame of `BM_ReadV1Frame/1000` 100 times, then the
// test cloud sends it 100 times and the receiver decrypts and decodes it and
// the agent counts its records. ratio is the median of the rounds' link/codec ratios of
// wall-clock rates, cpu_ratio the same of records per CPU second. 15 rounds,
// 2 in a smoke run.
void BM_CloudLinkReceiveVsCodec(benchmark::State& state) {
    const int rounds = fullOrSmoke(15, 2);
    constexpr int kFrames = 100;
    BenchCloudLink link(false);
    if (!link.waitConnected()) {
        state.SkipWithError("the link did not connect");
        return;
    }
    const std::vector<MessagePtr> records = v1Messages(1000);
    const std::string frame = cloudsim::encodeCloudRecords(records);
    const long index = link.sim.waitForLiveCloudLink();
    std::vector<double> codecRates;
    std::vector<double> linkRates;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    std::vector<MessagePtr> out;
    out.reserve(records.size());
    int64_t counted = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            pinThisThread(cores().link);
            auto begin = Clock::now();
            double cpu = threadCpuSeconds();
            codecReads(out, frame, kFrames);
            const double codec = kFrames * 1000.0 / seconds(Clock::now() - begin);
            const double codecCpu = kFrames * 1000.0 / (threadCpuSeconds() - cpu);
            pinThisThread(cores().cloud);
            counted += kFrames * 1000;
            link.wakeAt.store(counted);
            begin = Clock::now();
            cpu = linkCpuSeconds();
            for (int i = 0; i < kFrames; ++i) link.sim.sendBlocks(static_cast<size_t>(index), {frame});
            const int64_t target = counted;
            if (!link.received.waitUntil([target](Tally& t) { return t.bytes >= target; }, std::chrono::minutes(2))) {
                state.SkipWithError("the receiver did not deliver every record");
                break;
            }
            const double received = kFrames * 1000.0 / seconds(Clock::now() - begin);
            cpuRatios.push_back(kFrames * 1000.0 / (linkCpuSeconds() - cpu) / codecCpu);
            codecRates.push_back(codec);
            linkRates.push_back(received);
            ratios.push_back(received / codec);
        }
    }
    pinThisThread(cores().link);
    state.counters["codec_records_per_s"] = percentile(codecRates, 0.5);
    state.counters["link_records_per_s"] = percentile(linkRates, 0.5);
    state.counters["ratio"] = percentile(ratios, 0.5);
    state.counters["ratio_min"] = percentile(ratios, 0.0);
    state.counters["ratio_max"] = percentile(ratios, 1.0);
    // Records per CPU second, the link's side (select actor, receiver,
    // WebSocket actor, agent) over the codec's thread: the ratio a loaded
    // machine disturbs least.
    state.counters["cpu_ratio"] = percentile(cpuRatios, 0.5);
    state.SetLabel(benchCloudTransport());
    link.agent.reset();
}
BENCHMARK(BM_CloudLinkReceiveVsCodec)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
