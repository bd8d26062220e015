// GET rate against a private snmpd on loopback with 100 requests in flight:
// the engine (on the select actor, answers told to an actor) side by side
// with a plain net-snmp asynchronous loop doing the same GETs. Each
// iteration runs both, alternating; the counters are GETs per second and
// the ratio engine / plain.

#include <benchmark/benchmark.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "../../tests/snmp/SnmpdPeer.h"
#include "../net/session_bench_support.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/snmp/NetSnmpEngine.h"
#include "../support/BenchSmoke.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
// The generated messages declare a namespace `syslog`.
#undef HAVE_SYSLOG_H
#include <net-snmp/net-snmp-includes.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInFlight = 100;
constexpr int kRequests = 20000;
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};

// snmpd for the whole run, stopped when the program ends: a peer that is
// never destroyed leaves its snmpd running after the program.
SnmpdPeer& peer() {
    static SnmpdPeer instance(1);
    static const bool started = (instance.start(), true);
    (void)started;
    return instance;
}

// ---- plain net-snmp ----

struct PlainLoop {
    void* session = nullptr;
    int answered = 0;
    int sent = 0;

    static int onAnswer(int op, netsnmp_session*, int, netsnmp_pdu*, void* magic) {
        auto* loop = static_cast<PlainLoop*>(magic);
        if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
            ++loop->answered;
            if (loop->sent < kRequests) loop->send();
        }
        return 1;
    }
    void send() {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, kSysUpTime, OID_LENGTH(kSysUpTime));
        if (snmp_sess_async_send(session, pdu, onAnswer, this) == 0) snmp_free_pdu(pdu);
        ++sent;
    }
    double run() {
        netsnmp_session settings;
        snmp_sess_init(&settings);
        std::string name = "udp:127.0.0.1:" + std::to_string(peer().port());
        std::string community = "public";
        settings.peername = name.data();
        settings.version = SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(community.data());
        settings.community_len = community.size();
        settings.timeout = 2000000;
        session = snmp_sess_open(&settings);
        answered = sent = 0;
        auto start = Clock::now();
        for (int i = 0; i < kInFlight; ++i) send();
        while (answered < kRequests) {
            int fds = 0, block = 1;
            fd_set readable;
            FD_ZERO(&readable);
            timeval wait{1, 0};
            snmp_sess_select_info(session, &fds, &readable, &wait, &block);
            if (select(fds, &readable, nullptr, nullptr, block ? nullptr : &wait) > 0) {
                snmp_sess_read(session, &readable);
            } else {
                snmp_sess_timeout(session);
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        snmp_sess_close(session);
        return kRequests / seconds;
    }
};

// ---- the engine ----

class EngineRun : public Message {
public:
    explicit EngineRun(std::shared_ptr<std::promise<double>> done) : Message(kInternalId), done(std::move(done)) {}
    std::shared_ptr<std::promise<double>> done;
};

// Owns the engine and is its requester: each answer sends the next GET.
class EngineDriver : public Actor {
public:
    using Actor::receive;
    void preStart() override {
        m_engine = NetSnmpEngine::create();
        m_request.set_typ(SnmpRequest::GET);
        m_request.set_maxrepetitions(0);
        InetAddr* host = m_request.mutable_target()->mutable_host();
        host->set_addr(std::string("\x7f\x00\x00\x01", 4));
        host->set_port(peer().port());
        SnmpCommunitySecurity* community = m_request.mutable_target()->mutable_community();
        community->set_community_string("public");
        community->set_version(SnmpTarget::SNMP_VER_2C);
        community->set_indexing(false);
        SnmpVarBind* binding = m_request.add_oids();
        for (oid c : kSysUpTime) binding->add_path(static_cast<int64_t>(c));
    }
    void postStop() override { m_engine.reset(); }
    void receive(std::shared_ptr<Message const> const& message) override {
        if (auto* run = dynamic_cast<const EngineRun*>(message.get())) {
            m_done = run->done;
            m_answered = m_sent = 0;
            m_start = Clock::now();
            for (int i = 0; i < kInFlight; ++i) send();
        } else if (message->v1().internal().has_selecter()) {
            m_engine->onSelectReply(message->v1().internal().selecter());
        } else if (message->v1().has_snmp()) {
            ++m_answered;
            if (m_sent < kRequests) send();
            if (m_answered == kRequests) {
                m_done->set_value(kRequests / std::chrono::duration<double>(Clock::now() - m_start).count());
            }
        }
    }

private:
    void send() {
        ++m_sent;
        m_engine->request(self(), m_request, makeSnmpMsg(1, m_sent));
    }
    std::unique_ptr<SnmpApi> m_engine;
    SnmpRequest m_request;
    std::shared_ptr<std::promise<double>> m_done;
    int m_answered = 0;
    int m_sent = 0;
    Clock::time_point m_start;
};

void BM_GetRateEngineVersusPlain(benchmark::State& state) {
    peer();
    SessionBenchSystem system;
    system.start();
    ActorRef driver = Actor::detachedActorOf(Props::props<EngineDriver>(), "EngineDriver", defaultDispatcher());
    double engineTotal = 0;
    double plainTotal = 0;
    int rounds = 0;
    for (auto _ : state) {
        auto done = std::make_shared<std::promise<double>>();
        driver->tell(ActorRef(), std::make_shared<EngineRun>(done));
        engineTotal += done->get_future().get();
        PlainLoop plain;
        plainTotal += plain.run();
        ++rounds;
    }
    state.counters["engine_get_per_s"] = engineTotal / rounds;
    state.counters["plain_get_per_s"] = plainTotal / rounds;
    state.counters["ratio"] = engineTotal / plainTotal;
    driver->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(driver);
}

}  // namespace

BENCHMARK(BM_GetRateEngineVersusPlain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1))
    ->Repetitions(fullOrSmoke(5, 1))
    ->ReportAggregatesOnly(false);
