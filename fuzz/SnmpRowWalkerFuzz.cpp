// The SNMP table walker against a device that answers each GET-BULK with
// instances of the input's choosing (in or out of the requested columns,
// repeating, going backwards, with values of any size), in each of the
// walker's three reading modes. Whatever the device says, every walk ends
// with exactly one request_complete or failure within a bounded number of
// requests, and every row holds cells of the requested columns only, none
// of them twice in one walk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/snmp/SnmpRowWalker.h"

namespace {

// What one actor received, for the fuzzing thread to take in order.
class Mailbox {
public:
    void put(MessagePtr message) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(message));
        m_changed.notify_all();
    }
    MessagePtr take() {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return !m_items.empty(); })) return nullptr;
        MessagePtr first = std::move(m_items.front());
        m_items.pop_front();
        return first;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<MessagePtr> m_items;
};

// Stands in for the process-wide SNMP worker: keeps the walker's requests.
class DeviceStandIn : public Actor {
public:
    explicit DeviceStandIn(std::shared_ptr<Mailbox> box) : m_box(std::move(box)) {}
    void receive(std::shared_ptr<Message const> const& message) override { m_box->put(message); }

private:
    std::shared_ptr<Mailbox> m_box;
};

// The walker's parent (an SNMP session): makes the walker, keeps its rows and ends.
class SessionStandIn : public Actor {
public:
    SessionStandIn(ActorRef worker, std::shared_ptr<Mailbox> box, std::shared_ptr<ActorRef> walker)
        : m_worker(std::move(worker)), m_box(std::move(box)), m_walker(std::move(walker)) {}
    void preStart() override {
        *m_walker = actorOf(SnmpRowWalker::props(m_worker), "SnmpRowWalker1");
        m_box->put(nullptr);
    }
    void receive(std::shared_ptr<Message const> const& message) override { m_box->put(message); }

private:
    ActorRef m_worker;
    std::shared_ptr<Mailbox> m_box;
    std::shared_ptr<ActorRef> m_walker;
};

// Both stand-ins tell one mailbox: the walker's requests, rows and ends in
// the order the walker made them.
struct Rig {
    std::shared_ptr<Mailbox> requests = std::make_shared<Mailbox>();
    std::shared_ptr<Mailbox> answers = requests;
    std::shared_ptr<ActorRef> walker = std::make_shared<ActorRef>();
    ActorRef worker;
    ActorRef session;
};

Rig& rig() {
    static Rig* made = [] {
        auto* r = new Rig;
        startActorSystem(Props([] { return static_cast<Actor*>(new Actor()); }));
        auto requests = r->requests;
        r->worker = Actor::actorOf(Props([requests]() -> Actor* { return new DeviceStandIn(requests); }), rootActor(),
                                   "GlobalSnmpWorker", defaultDispatcher());
        auto answers = r->answers;
        auto walker = r->walker;
        ActorRef worker = r->worker;
        r->session = Actor::actorOf(
            Props([worker, answers, walker]() -> Actor* { return new SessionStandIn(worker, answers, walker); }),
            rootActor(), "SnmpSession1", defaultDispatcher());
        if (r->answers->take() != nullptr || !*r->walker) std::abort();
        return r;
    }();
    return *made;
}

const std::string kBase = "1.3.6.1.4.1.9.1";

SnmpVarBind oidAt(const std::vector<uint32_t>& arcs) {
    std::string text = kBase;
    for (uint32_t arc : arcs) text += "." + std::to_string(arc);
    SnmpVarBind oid;
    parseOid(text, &oid);
    return oid;
}

// Reads the input a byte at a time; zeros once it is used up.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    bool left() const { return m_at < m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

constexpr int kMaxRequests = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    Rig& r = rig();
    Bytes in(data, size);
    const uint8_t shape = in.next();
    const int columnCount = 1 + shape % 3;
    auto walk = makeSnmpMsg(5, 9);
    SnmpWalkRows* rows = walk->protocol.mutable_v1()->mutable_snmp()->mutable_walk_rows();
    std::set<std::string> columns;
    for (int c = 1; c <= columnCount; ++c) {
        *rows->add_oids() = oidAt({static_cast<uint32_t>(c)});
        columns.insert(oidToString(oidAt({static_cast<uint32_t>(c)})));
    }
    rows->set_time_filtered(false);
    rows->set_max_repetitions(1 + (shape >> 2) % 4);
    rows->set_ignore_lex_ordering((shape & 0x40) != 0);
    rows->set_expectdata((shape & 0x80) != 0);
    rows->set_single_column_mode((shape & 0x20) != 0);
    rows->mutable_target()->mutable_host()->set_addr(std::string("\x7f\0\0\x01", 4));
    (*r.walker)->tell(r.session, walk);

    std::set<std::string> cellsSeen;
    int requests = 0;
    while (true) {
        MessagePtr told = r.requests->take();
        fuzzCheck(told != nullptr);
        const SnmpMsg& reply = told->v1().snmp();
        if (reply.has_result()) {
            // A row for the session.
            for (const SnmpVarBind& cell : reply.result().oids()) {
                const std::string text = oidToString(cell);
                bool inColumn = false;
                for (const std::string& column : columns) inColumn = inColumn || text.rfind(column + ".", 0) == 0;
                fuzzCheck(inColumn);
                fuzzCheck(cellsSeen.insert(text).second);
            }
            continue;
        }
        if (reply.has_request_complete() || reply.has_failure()) break;
        if (!reply.has_request()) continue;
        ++requests;
        fuzzCheck(requests <= kMaxRequests + 1);
        auto answer = makeSnmpMsg(5, 9);
        SnmpMsg& snmp = *answer->protocol.mutable_v1()->mutable_snmp();
        if (!in.left() || requests > kMaxRequests) {
            // The device falls silent: the walk ends as timed out.
            snmp.mutable_no_result();
        } else {
            SnmpVarBindList* result = snmp.mutable_result();
            const int count = in.next() % 12;
            for (int i = 0; i < count; ++i) {
                std::vector<uint32_t> arcs{static_cast<uint32_t>(in.next() % 5)};
                const int depth = in.next() % 3;
                for (int d = 0; d <= depth; ++d) arcs.push_back(in.next());
                SnmpVarBind* binding = result->add_oids();
                *binding = oidAt(arcs);
                const uint8_t value = in.next();
                if (value & 1) {
                    binding->set_i(value);
                } else {
                    binding->set_snmp_str(std::string(value, 'v'));
                }
            }
        }
        (*r.walker)->tell(r.worker, answer);
    }
    return 0;
}
