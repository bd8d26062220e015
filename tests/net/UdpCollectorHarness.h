#pragma once
// A UDP collector on loopback as the agent runs it, for the flow and syslog
// tests: the real UDP manager, UDP service and listeners; the collector
// under test, made by the test as the agent's child beside the UDP service;
// a stand-in agent whose messages go to an inbox; a stand-in old-cluster
// forwarder; datagrams sent from any 127.0.0.x address; and the host's UDP
// table to see what is bound and what waits unread.

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <sstream>
#include <string>

#include "TempFolder.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "net/SessionTestSupport.h"

class UdpCollectorHarness : public SessionTest {
protected:
    // The collector's props from the old- and new-cluster forwarders and the
    // UDP service.
    using CollectorProps = std::function<Props(const ActorRef& oldForwarder, const ActorRef& newForwarder,
                                               const ActorRef& udpService)>;

    void SetUp() override {
        SessionTest::SetUp();
        m_running = true;
        registerUdpSessionProps();
        registerBaseWebSocketProps();
        m_inboxes.push_back(m_agentInbox);
    }

    void TearDown() override {
        // A test skipped before the harness started has nothing to stop.
        if (!m_running) return;
        for (ActorRef* ref : {&m_agent, &m_forwarder, &m_manager, &m_subnetMap}) {
            if (*ref) stopAndWait(*ref);
            ref->reset();
        }
        m_old.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Starts the UDP manager (its subnet map answers every subscription with
    // an empty update), `newForwarder` named `forwarderName`, the stand-in
    // old forwarder and the agent with the UDP service and the collector.
    void startCollector(const Props& newForwarder, const std::string& forwarderName, const CollectorProps& collector,
                        const std::string& collectorName) {
        m_subnetMap = spawn(scripted([](ScriptedActor& actor) {
                                actor.onMessage = [](const MessagePtr& message) {
                                    if (!message->v1().internal().has_subnet_message()) return;
                                    auto update = newMessage(Message::kInternalId);
                                    update->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message()->set_op(
                                        SubnetMessage::UPDATE);
                                    Actor::tell(Actor::sender(), update, Actor::self());
                                };
                            }),
                            "SubnetMap");
        m_manager = spawn(UdpManager::props(m_subnetMap), "UdpManager");
        m_forwarder = spawn(newForwarder, forwarderName);
        m_old = inboxActor(oldForwarderName(forwarderName), m_oldInbox);
        ActorRef manager = m_manager, forwarder = m_forwarder, old = m_old;
        auto inbox = m_agentInbox;
        m_agent = spawn(scripted([=](ScriptedActor& actor) {
                            actor.onStart = [=] {
                                ActorRef udp = Actor::actorOf(UdpService::props(nullptr, manager), "UdpService");
                                Actor::actorOf(collector(old, forwarder, udp), collectorName);
                            };
                            actor.onMessage = [=](const MessagePtr& message) {
                                inbox->put(Received{message, Actor::sender()});
                            };
                            actor.onTerminated = [] {};
                        }),
                        "Agent");
    }

    // A datagram from `sourceIp` (any port) to 127.0.0.1:`port`.
    static void sendDatagram(const std::string& sourceIp, int port, const std::string& payload) {
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress(sourceIp, 0), false);
        sender.sendTo(payload.data(), static_cast<int>(payload.size()),
                      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    }

    // A UDP port of 127.0.0.1 free right now: bound for a moment, then freed.
    static int freeUdpPort() {
        Poco::Net::DatagramSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        return probe.address().port();
    }

    // True once a UDP socket of this host is bound to `port`, on any address.
    static bool udpPortBound(int port) { return udpTableRow(port, false).has_value(); }

    // Bytes waiting in the receive queue of the UDP socket bound to
    // 127.0.0.1:`port`; -1 when there is none.
    static long udpReceiveQueue(int port) {
        const auto row = udpTableRow(port, true);
        if (!row) return -1;
        const std::string& queues = row->queues;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }

    std::shared_ptr<Inbox> m_agentInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_oldInbox = std::make_shared<Inbox>();
    ActorRef m_subnetMap, m_manager, m_forwarder, m_old, m_agent;
    // Scratch files of the test and of the peers it runs.
    TempFolder m_folder{"kesto-collector"};

private:
    // "FlowdexForwarder_new" -> "FlowdexForwarder_old".
    static std::string oldForwarderName(const std::string& newName) {
        const auto at = newName.rfind("_new");
        return at == std::string::npos ? newName + "_old" : newName.substr(0, at) + "_old";
    }

    struct UdpRow {
        std::string queues;  // "<tx>:<rx>", hexadecimal
    };

    // The row of /proc/net/udp for the socket bound to `port` (on 127.0.0.1
    // only when `loopbackOnly`).
    static std::optional<UdpRow> udpTableRow(int port, bool loopbackOnly) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        char hexPort[8];
        std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, hexPort) != 0) continue;
            if (loopbackOnly && local.rfind("0100007F:", 0) != 0) continue;
            return UdpRow{queues};
        }
        return std::nullopt;
    }

    bool m_running = false;
};
