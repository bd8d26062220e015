#pragma once
// Hands out UDP port listeners for the whole process: one shared listener per
// port number, whichever tenant domain asks, and a private one for each
// request for port 0. It never opens a socket and never answers: the
// listener answers the session. A listener that closes tells the manager,
// which forgets its port before ending it, so that a request for that port
// never goes to a listener on its way out.

#include <map>
#include <vector>

#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"

class UdpManager : public Actor {
public:
    using Actor::receive;

    // subnetMap: passed on to every listener, which subscribes to it.
    static Props props(std::shared_ptr<ActorCell> subnetMap);
    explicit UdpManager(ActorRef subnetMap) : m_subnetMap(std::move(subnetMap)) {}

    void receive(int id, const UdpProxyControl& control) override;
    void receive(int id, const UdpEvent& event) override;
    void terminated() override;

private:
    // A listener closed its socket (its last session went, or its bind
    // failed) and waits to be ended.
    void listenerClosed(const ActorRef& listener);
    // Drops the shared listener's port entry; false when it has none.
    bool forgetShared(const ActorRef& listener);
    bool isListener(const ActorRef& actor) const;

    ActorRef m_subnetMap;
    std::map<int, ActorRef> m_sharedListeners;
    std::vector<ActorRef> m_singleListeners;
};
