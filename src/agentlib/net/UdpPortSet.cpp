#include "agentlib/net/UdpPortSet.h"

#include <set>

#include "agent/v1/udp.pb.h"

#include "agentlib/actor/Actor.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PortList.h"

UdpPortSet::UdpPortSet(ActorRef udpService, Settings settings)
    : m_udpService(std::move(udpService)), m_settings(settings) {}

std::vector<UdpPortSet::Listed> UdpPortSet::listed(std::string const& list, bool warn) const {
    std::vector<Listed> ports;
    for (std::string& item : splitPortList(list)) {
        const std::optional<uint16_t> port = portOfItem(item);
        if (!port) {
            if (warn && m_settings.invalidItemLine && logLevel() >= 4) log(4, m_settings.invalidItemLine(item));
            continue;
        }
        const int bound = m_settings.portToBind ? m_settings.portToBind(*port) : *port;
        ports.push_back(Listed{std::move(item), static_cast<uint16_t>(bound)});
    }
    return ports;
}

void UdpPortSet::apply(std::string const& list) {
    const std::vector<Listed> ports = listed(list, true);
    std::set<std::string> items;
    for (const Listed& listed : ports) items.insert(listed.item);
    for (auto it = m_ports.begin(); it != m_ports.end();) {
        const std::string text = std::to_string(it->first);
        if (items.count(text) != 0) {
            ++it;
            continue;
        }
        if (m_settings.logChange) m_settings.logChange("Unbinding from port " + text);
        release(it->second);
        it = m_ports.erase(it);
    }
    for (const Listed& listed : ports) {
        if (holds(listed.port)) continue;
        if (m_settings.logChange) m_settings.logChange("Binding to port " + listed.item);
        bind(listed.port);
    }
}

void UdpPortSet::bindMissing(std::string const& list) {
    for (const Listed& listed : listed(list, false)) {
        if (holds(listed.port)) continue;
        if (logLevel() >= 6) log(6, "Rebinding on port " + listed.item);
        bind(listed.port);
    }
}

void UdpPortSet::bindAll(std::string const& list) {
    for (const Listed& listed : listed(list, false)) bind(listed.port);
}

void UdpPortSet::bind(uint16_t port) {
    auto request = newMessage(Message::kInternalId);
    UdpCreateBoundSession* create =
        request->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(Message::kInternalId);
    InetAddr* local = create->mutable_bind()->mutable_local_address();
    local->set_addr(std::string(4, '\0'));
    local->set_port(port);
    Actor::tell(m_udpService, request, Actor::self());
}

// Unwatched first: a listener stopped here is not asked for again.
void UdpPortSet::release(ActorRef const& listener) {
    Actor::unwatch(listener);
    Actor::tell(listener, Actor::POISON_PILL, Actor::self());
}

void UdpPortSet::releaseAll() {
    for (const auto& [port, listener] : m_ports) release(listener);
    m_ports.clear();
}

void UdpPortSet::onBound(InetAddr const& local) {
    if (logLevel() >= 6) log(6, "bound to " + toString(local));
    const auto port = static_cast<uint16_t>(local.port());
    const ActorRef listener = Actor::sender();
    auto it = m_ports.find(port);
    if (it != m_ports.end() && it->second != listener) {
        if (logLevel() >= 6) log(6, "duplicate udp session bound; replacing current session");
        release(it->second);
    }
    Actor::watch(listener);
    m_ports[port] = listener;
}

bool UdpPortSet::onTerminated() {
    const ActorRef ended = Actor::sender();
    for (auto it = m_ports.begin(); it != m_ports.end(); ++it) {
        if (it->second != ended) continue;
        const uint16_t port = it->first;
        if (logLevel() >= 6) log(6, "udp port terminated; attempting to rebind to port " + std::to_string(port));
        m_ports.erase(it);
        bind(port);
        return true;
    }
    return false;
}

uint16_t UdpPortSet::portOf(ActorRef const& listener) const {
    for (const auto& [port, held] : m_ports) {
        if (held == listener) return port;
    }
    return 0;
}

std::vector<uint16_t> UdpPortSet::ports() const {
    std::vector<uint16_t> ports;
    for (const auto& [port, listener] : m_ports) ports.push_back(port);
    return ports;
}

std::string UdpPortSet::portsText() const {
    std::string text;
    for (const auto& [port, listener] : m_ports) text += std::to_string(port) + " ";
    return text;
}
