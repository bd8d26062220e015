#pragma once
// A stand-in for the pacer and ICMP worker: answers every ping at once with
// the status a test's rule gives for the address and attempt, and counts the
// pings per address. Plus a fixture with inbox actors for the answers.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "actor/ActorTestSupport.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/net/InetAddrText.h"
#include "net/SessionTestSupport.h"
#include "scan/ScanTestSupport.h"

// (address text, 1-based attempt for that address) -> status; FAILED gets 10065.
using PingRule = std::function<NmapPingResult::StatusType(const std::string&, int)>;

class PingCounts {
public:
    int next(const std::string& address) {
        std::lock_guard<std::mutex> guard(m_lock);
        return ++m_counts[address];
    }
    int of(const std::string& address) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_counts[address];
    }
    int total() {
        std::lock_guard<std::mutex> guard(m_lock);
        int sum = 0;
        for (const auto& [address, count] : m_counts) sum += count;
        return sum;
    }

private:
    std::mutex m_lock;
    std::map<std::string, int> m_counts;
};

inline Props fakePinger(PingRule rule, std::shared_ptr<PingCounts> counts,
                        std::shared_ptr<std::vector<std::string>> seen = nullptr) {
    return scripted([rule, counts, seen](ScriptedActor& a) {
        a.onMessage = [rule, counts, seen](const MessagePtr& m) {
            if (!m->v1().nmap().has_ping()) return;
            const NmapPing& ping = m->v1().nmap().ping();
            std::string address = addrText(ping.address());
            if (seen) seen->push_back(address + " t" + std::to_string(ping.timeout()) + " m" +
                                      std::to_string(ping.ping_types()));
            auto answer = newMessage(m->id);
            NmapPingResult* result = answer->protocol.mutable_v1()->mutable_nmap()->mutable_ping_result();
            *result->mutable_address() = ping.address();
            result->set_status(rule(address, counts->next(address)));
            if (result->status() == NmapPingResult::FAILED) result->set_failure(10065);
            Actor::tell(Actor::sender(), answer);
        };
    });
}

class ScanActorTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        m_counts = std::make_shared<PingCounts>();
    }
    void TearDown() override {
        m_refs.clear();
        if (m_started) stopSystem();
        for (const auto& inbox : m_inboxes) inbox->clear();
        ActorTest::TearDown();
    }

    ActorRef keep(ActorRef ref) {
        m_refs.push_back(ref);
        return ref;
    }

    ActorRef inbox(const std::string& name, const std::shared_ptr<Inbox>& box) {
        m_inboxes.push_back(box);
        return keep(spawn(scripted([box](ScriptedActor& a) {
                              a.onMessage = [box](const MessagePtr& m) { box->put(Received{m, Actor::sender()}); };
                              a.onTerminated = [] {};
                          }),
                          name));
    }

    std::shared_ptr<PingCounts> m_counts;
    std::vector<ActorRef> m_refs;
    std::vector<std::shared_ptr<Inbox>> m_inboxes;
};
