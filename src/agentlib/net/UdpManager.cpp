#include "agentlib/net/UdpManager.h"

#include <algorithm>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/net/UdpConfigHelpers.h"

namespace {

std::string nameOrNone(const ActorRef& ref) { return ref ? actorNameText(ref) : "<none>"; }

}  // namespace

Props UdpManager::props(std::shared_ptr<ActorCell> subnetMap) {
    return Props([subnetMap]() -> Actor* { return new UdpManager(subnetMap); });
}

void UdpManager::receive(int id, const UdpProxyControl& control) {
    if (control.msg_case() != UdpProxyControl::kCreateBoundSession) {
        unhandled();
        return;
    }
    const auto& actors = currentMessage()->actors;
    if (actors.empty()) {
        if (logLevel() >= 3) log(3, "No receive agent when creating listener");
        return;
    }
    ActorRef gate = actors.front();
    ActorRef session = sender();
    auto request = newMessage(id);
    *request->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session()->mutable_bind() =
        control.create_bound_session().bind();
    int port = control.create_bound_session().bind().local_address().port();
    if (port != 0) {
        std::string trace;
        auto found = m_sharedListeners.find(port);
        if (found != m_sharedListeners.end()) {
            trace = "Found existing shared listener; adding gate: " + nameOrNone(gate) +
                    " and session: " + nameOrNone(session);
            request->actors.push_back(session);
            request->actors.push_back(gate);
            tell(found->second, request, self());
        } else {
            trace = "No existing shared listener; creating one for port " + std::to_string(port);
            ActorRef listener =
                actorOf(ActorProps::udpListener(control, session, gate, m_subnetMap), "UdpListener" + std::to_string(port));
            watch(listener);
            m_sharedListeners[port] = listener;
            tell(listener, request, self());
        }
        logUdpTrace(trace);
        return;
    }
    ActorRef listener =
        actorOf(ActorProps::udpListener(control, session, gate, m_subnetMap), "UdpSingleListener" + std::to_string(id));
    watch(listener);
    m_singleListeners.push_back(listener);
    tell(listener, request, self());
}

void UdpManager::receive(int, const UdpEvent& event) {
    if (event.msg_case() == UdpEvent::kUnbound && isListener(sender())) {
        listenerClosed(sender());
        return;
    }
    if (event.msg_case() != UdpEvent::kCommandFailed) {
        unhandled();
        return;
    }
    const UdpCommand& failed = event.command_failed();
    int port = failed.has_bind() ? failed.bind().local_address().port() : 0;
    udpLog(kUdpManagerDebugKey, "Failed to bind to port: " + std::to_string(port));
    m_sharedListeners.erase(port);
}

bool UdpManager::isListener(const ActorRef& actor) const {
    // Every listener is a child of the manager.
    return actor && actor->pathParent() == self();
}

void UdpManager::listenerClosed(const ActorRef& listener) {
    // Its port is free: the next request for it makes a new listener, and
    // requests already handed to this one come back from it.
    forgetShared(listener);
    tell(listener, Actor::POISON_PILL, self());
}

bool UdpManager::forgetShared(const ActorRef& listener) {
    auto it = std::find_if(m_sharedListeners.begin(), m_sharedListeners.end(),
                           [&](const auto& entry) { return entry.second == listener; });
    if (it == m_sharedListeners.end()) return false;
    m_sharedListeners.erase(it);
    return true;
}

void UdpManager::terminated() {
    ActorRef ended = sender();
    if (udpLogWanted(kUdpManagerDebugKey)) udpLog(kUdpManagerDebugKey, "Received terminate for " + nameOf(ended));
    if (std::find(m_singleListeners.begin(), m_singleListeners.end(), ended) != m_singleListeners.end()) {
        udpLog(kUdpManagerDebugKey, "Removed from UDP single listener");
        m_singleListeners.erase(std::remove(m_singleListeners.begin(), m_singleListeners.end(), ended),
                                m_singleListeners.end());
        return;
    }
    if (forgetShared(ended)) udpLog(kUdpManagerDebugKey, "Removing UDP shared listener");
}
