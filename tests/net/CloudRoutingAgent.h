#pragma once
// The routing core of a stand-in for the tenant's agent actor: it registers
// whoever sends ADD_ENDPOINT under that id (and watches it), routes what the
// test sends as the cloud (a message without sender) to the actor registered
// under its id, and records what would go to the cloud: a message from the
// very actor registered under its id, and `session_closed` when a registered
// session ends. A message from any other actor is counted as dropped.
// Subclasses make the services under test as children at start.

#include <map>
#include <memory>
#include <mutex>

#include "actor/InboxActor.h"
#include "agent/v1/agent.pb.h"

class CloudRoutingAgent : public Actor {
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

    explicit CloudRoutingAgent(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    void receive(std::shared_ptr<Message const> const& message) override {
        const AgentMsg& v1 = message->v1();
        if (v1.has_internal() && v1.internal().has_agent() &&
            v1.internal().agent().op() == AgentProtobuf::ADD_ENDPOINT) {
            {
                std::lock_guard<std::mutex> guard(m_shared->lock);
                m_shared->sessions[v1.internal().agent().session()] = sender();
            }
            watch(sender());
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
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            for (auto it = m_shared->sessions.begin(); it != m_shared->sessions.end(); ++it) {
                if (it->second == ended) {
                    id = it->first;
                    m_shared->sessions.erase(it);
                    break;
                }
            }
        }
        if (id <= 0) return;
        auto closed = newMessage(0);
        closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(id);
        m_shared->cloud->put(Received{closed, self()});
    }

protected:
    std::shared_ptr<Shared> m_shared;
};
