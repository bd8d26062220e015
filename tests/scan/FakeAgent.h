#pragma once
// A stand-in for the tenant's agent actor, enough for the scanning and ping
// services: it makes "NmapService" and "PingService" as its children at
// start, registers whoever sends ADD_ENDPOINT under that id (and watches it),
// routes what the test sends as the cloud (a message without sender) to the
// actor registered under its id, and records what would go to the cloud:
// a message from the very actor registered under its id, and
// `session_closed` when a registered session ends.

#include <map>
#include <mutex>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "net/SessionTestSupport.h"

class FakeAgent : public Actor {
public:
    using Actor::receive;

    struct Shared {
        std::shared_ptr<Inbox> cloud = std::make_shared<Inbox>();
        std::mutex lock;
        std::map<int32_t, ActorRef> sessions;
        int dropped = 0;

        ActorRef registered(int32_t id) {
            std::lock_guard<std::mutex> guard(lock);
            auto it = sessions.find(id);
            return it == sessions.end() ? ActorRef() : it->second;
        }
    };

    static Props props(std::shared_ptr<Shared> shared, ActorRef icmpWorker, ActorRef subnetMap) {
        return Props([shared, icmpWorker, subnetMap]() -> Actor* { return new FakeAgent(shared, icmpWorker, subnetMap); });
    }

    FakeAgent(std::shared_ptr<Shared> shared, ActorRef icmpWorker, ActorRef subnetMap)
        : m_shared(std::move(shared)), m_icmpWorker(std::move(icmpWorker)), m_subnetMap(std::move(subnetMap)) {}

    void preStart() override {
        ActorRef nmap = actorOf(ActorProps::nmapService(m_icmpWorker, ActorRef(), m_subnetMap), "NmapService");
        actorOf(ActorProps::pingService(nmap), "PingService");
    }

    void receive(std::shared_ptr<Message const> const& message) override {
        const AgentMsg& v1 = message->v1();
        if (v1.has_internal() && v1.internal().has_agent() &&
            v1.internal().agent().op() == AgentProtobuf::ADD_ENDPOINT) {
            add(v1.internal().agent().session());
            return;
        }
        if (v1.has_internal()) {
            // The end of a watched actor, among others.
            Actor::receive(message);
            return;
        }
        ActorRef target = m_shared->registered(message->id);
        if (!sender()) {
            // From the cloud.
            if (target) tell(target, message, self());
            return;
        }
        if (target == sender()) {
            m_shared->cloud->put(Received{message, sender()});
        } else {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            ++m_shared->dropped;
        }
    }

    void terminated() override {
        ActorRef ended = sender();
        int32_t id = 0;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            for (auto it = m_shared->sessions.begin(); it != m_shared->sessions.end(); ++it) {
                if (it->second == ended) {
                    id = it->first;
                    found = true;
                    m_shared->sessions.erase(it);
                    break;
                }
            }
        }
        if (!found || id <= 0) return;
        auto closed = newMessage(0);
        closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(id);
        m_shared->cloud->put(Received{closed, self()});
    }

private:
    void add(int32_t id) {
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            m_shared->sessions[id] = sender();
        }
        watch(sender());
    }

    std::shared_ptr<Shared> m_shared;
    ActorRef m_icmpWorker;
    ActorRef m_subnetMap;
};

// A message of the cloud for session `id`.
inline std::shared_ptr<Message> createSession(int endpoint, int id) {
    auto message = newMessage(endpoint);
    message->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
    return message;
}

inline std::shared_ptr<Message> nmapRequest(int id, const std::function<void(NmapMsg&)>& fill) {
    auto message = newMessage(id);
    fill(*message->protocol.mutable_v1()->mutable_nmap());
    return message;
}
