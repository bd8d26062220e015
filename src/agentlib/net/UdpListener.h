#pragma once
// The one socket bound to a UDP port, shared by every session registered on
// it. Each datagram goes to exactly one session: the only one, or the one
// whose agent the subnet map names for the source address. Datagrams handed
// on and not yet acknowledged are bounded by a window.

#include <Poco/Net/MulticastSocket.h>
#include <Poco/Timestamp.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "agent/v1/internal.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/core/SettingsCache.h"
#include "agentlib/net/UdpReceiveBatch.h"
#include "agentlib/runtime_services/NamedTick.h"

// What a read pass takes from the configuration. A pass comes for every
// acknowledgement at a small window, so the values are kept per
// configuration generation: the configuration lock that the first is read
// under is shared by every actor, and taking it per pass stalls the sessions
// that relay the datagrams.
struct UdpReadPassSettings {
    int maxPackets = 0;    // UdpManager.max-processed-packets; 0 or less: no limit
    bool tracing = false;  // debug.udp-trace

    // Read now; throws as the configuration does when the limit is missing.
    static UdpReadPassSettings read();
};

template <class S>
class UdpListener : public Actor {
public:
    using Actor::receive;

    // The idle check of a private listener ("UdpListenerIdleCheck"),
    // recognised by identity; the port-check and state-log ticks are the
    // process-wide named ones.
    static constinit inline const NamedTick IdleCheck{"UdpListenerIdleCheck"};
    // Told to itself by an acknowledgement: a read pass once the
    // acknowledgements already queued are counted.
    static constinit inline const NamedTick ReadAfterAcks{"UdpListenerReadAfterAcks"};

    static Props props(UdpProxyControl const& request, std::shared_ptr<ActorCell> session,
                       std::shared_ptr<ActorCell> gate, std::shared_ptr<ActorCell> subnetMap);
    UdpListener(UdpProxyControl const& request, ActorRef session, ActorRef gate, ActorRef subnetMap);
    ~UdpListener() override;

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const UdpProxyControl& request) override;
    void receive(int id, const UdpCommand& command) override;
    void receive(const SelecterMessage& select) override;
    void receive(const SubnetMessage& update) override;
    void terminated() override;
    void receiveTimeout() override;

    void bindSocket(int id, const UdpProxyControl& request);
    void requestRead();
    // Reads datagrams while the window allows, then asks for the next report.
    void readPass();
    // One datagram of a pass to its session (or dropped when none takes its
    // source); false for an empty one, which ends the pass.
    bool handOn(const char* data, size_t length, const sockaddr_storage& from, bool tracing);
    // The agent responsible for an IPv4 source; empty when none.
    ActorRef findAgent(const InetAddr& source);
    void removeGateSession(const ActorRef& session);
    // With the last session gone: frees the port, then lets the manager end
    // the listener (see close()).
    void beginClose();

    // "Listener state: m_agentSessionList=..." for the state log.
    std::string stateText() const;

private:
    int port() const;
    void answer(const ActorRef& session, int id, const UdpEvent& event);
    void send(int id, const UdpCommand& command);
    void scheduleIdleCheck();
    // Closes the socket and asks the manager to end the listener. The
    // manager forgets the port first, so no request it hands out later can
    // reach a listener that is going away; those already on their way are
    // handed back to it.
    void close();
    // A request for a place that reached a closed listener, back to the
    // manager with the session as sender.
    void handBack(int id, const UdpProxyControl& request, const ActorRef& session, const ActorRef& gate);

    std::deque<std::pair<ActorRef, ActorRef>> m_agentSessionList;
    std::shared_ptr<S> m_socket;
    UdpProxyControl m_control;
    ActorRef m_subnetMap;
    std::vector<std::pair<InetAddr, ActorRef>> m_subnets;
    int m_currentSelect = 0;
    // Closing: waiting for the select actor to give the socket back.
    enum class Phase { Open, Closing, Closed };
    Phase m_phase = Phase::Open;
    int m_needsAck = 0;
    bool m_readQueued = false;  // ReadAfterAcks is in the mailbox
    int m_windowSize;
    bool m_usePocoSelect;
    bool m_useSelecterTimeout;
    bool m_debugCheckPort;
    Poco::Timestamp m_lastReceive;
    // Private listeners only: the idle time after which the session is
    // ended, and when the last datagram came.
    int64_t m_idleTimeoutMs = 0;
    Poco::Timestamp m_lastDatagram;
    // Receive buffers for the listener's life, as many as the window (up to
    // a cap); each datagram is copied out at its own length. A 64 KiB buffer
    // per datagram, zero-filled here and freed by the session on another
    // thread, made the allocator trim and re-fault its heaps whenever a
    // window of them was in flight, which stalled every dispatcher thread and
    // held the acknowledgements back.
    std::unique_ptr<UdpReceiveBatch> m_batch;
    SettingsCache<UdpReadPassSettings> m_passSettings;
};

extern template class UdpListener<Poco::Net::MulticastSocket>;
