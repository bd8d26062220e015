#pragma once
// The receiving side of syslog collection for one cloud session: registers
// its id, answers `connected`, takes the cloud's configuration and device
// statuses, binds the configured UDP ports through the agent's UDP service
// while the cloud's and the local switch are both on, and runs every
// datagram through the ingest pipeline (device lookup, approval, severity
// filters, rate limit) to the forwarders, with per-device statistics and
// unknown-device reports.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agentlib/actor/Actor.h"
#include "agentlib/net/UdpPortSet.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/syslog/DeviceAddressIndex.h"
#include "agentlib/syslog/RavlinDevice.h"
#include "agentlib/syslog/UnknownDevices.h"

class RavlinSession : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> agent, std::shared_ptr<ActorCell> oldForwarder,
                       std::shared_ptr<ActorCell> newForwarder, std::shared_ptr<ActorCell> udpService);
    RavlinSession(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService);

    void preStart() override;
    // The listeners would otherwise live on, holding the ports and handing
    // datagrams to an actor that no longer exists.
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const UdpEvent& event) override;
    void receive(int id, const RavlinMsg& message) override;
    void receive(const AgentProtobuf& message) override;
    void terminated() override;

    // Forwarder output (also used by the timers).
    // `source`: the sender's address as printed without port.
    void sendLogRaw(int64_t deviceId, std::string const& source, std::string_view payload);
    void sendDeviceStatistics();
    void sendDeviceUnknown(InetAddr const& source);

private:
    // Configuration and ports.
    void receiveConfig(const RavlinConfig& config);
    void updatePorts(bool listen);
    void refreshConfig();
    void checkPortConfig();
    void logState();
    void reportUnknownDevices();

    // Ingest.
    void receiveDeviceStatus(const RavlinDeviceStatus& status);
    void receiveDatagram(const UdpPacket& packet);
    void ingest(ravlin::Device& device, std::string const& sourceText, std::string_view payload);
    void sendToForwarders(MessagePtr const& message);

    static const PeriodicRound<RavlinSession> kRounds[5];

    int32_t m_sessionId = 0;
    ActorRef m_agent;
    ActorRef m_oldForwarder;
    ActorRef m_newForwarder;
    UdpPortSet m_portSet;
    std::map<int64_t, ravlin::DevicePtr> m_devices;
    ravlin::DeviceAddressIndex m_deviceIndex;
    ravlin::UnknownDevices m_unknownDevices;
    bool m_localEnabled = false;
    bool m_cloudEnabled = false;
    int64_t m_mspId = -1;
    int64_t m_clientId = -1;
};
