#pragma once
// The flow collector of one tenant domain (child "FlowdexCollector" of its
// agent actor, session -9): binds the UDP ports the cloud's configuration
// lists through the agent's UdpService, keeps one device record per
// exporter address with the cloud's verdict, counts and limits flows per
// device, and forwards every admitted NetFlow/IPFIX datagram as it came,
// and sFlow as the NetFlow v5 datagrams its samples aggregate into, as a
// FlowRaw to the flow forwarders. Reports port state, device state and periodic
// ingress and egress statistics to the cloud.
//
// Exporter addresses can be forged: records nobody approved give way to new
// exporters when the table is full (least recently seen first) and age out;
// approved ones never give way to them. Templates are kept only for
// approved exporters, within bytes per exporter and in total.
//
// The class is written in three files: FlowdexCollector.cpp (ports,
// configuration, the link state and the datagram road with its NetFlow and
// sFlow handling), FlowdexAdmission.cpp (device records, verdicts, lookups
// and the flow limit) and FlowdexReports.cpp (what it reports to the cloud
// and the flow log).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/v1/flowdex.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/core/TokenBucket.h"
#include "agentlib/flow/AddressQueue.h"
#include "agentlib/flow/FlowdexDevice.h"
#include "agentlib/flow/FlowdexSettings.h"
#include "agentlib/flow/TemplateBudget.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/UdpPortSet.h"
#include "agentlib/runtime_services/NamedTick.h"

class FlowdexCollector : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kSessionId = -9;

    static Props props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService);
    FlowdexCollector(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService);

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const UdpEvent& event) override;
    void receive(int id, const FlowdexMsg& message) override;
    void receive(const AgentProtobuf&) override {}
    void receive(const FlowdexEgressNotification& egress) override;
    void receive(const AgentState& state) override;
    void terminated() override;

    int64_t mspId() const { return m_mspId; }
    int64_t clientId() const { return m_clientId; }
    void resetEgressTotals();

private:
    using DeviceTable = std::map<InetAddr, FlowdexDevice>;

    // Ports.
    void applyConfig(const FlowdexConfig& config);
    void checkPortConfig();
    void unbindAll();
    void sendConfigured();
    uint16_t portOf(const ActorRef& listener);
    void onBound(const InetAddr& local);

    // Datagrams.
    void onDatagram(const UdpPacket& packet);
    void handleNetflowPacket(FlowdexDevice& device, const std::string& datagram);
    void handleSflowPacket(FlowdexDevice& device, const std::string& datagram);
    void aggregateSflowRecords(FlowdexDevice& device, const std::vector<NetFlowV5Record>& records);
    void sendAggregatedFlows();
    void flushAggregated(FlowdexDevice& device);
    bool allowSflowReport(FlowdexDevice& device);
    bool admitFlows(FlowdexDevice& device, uint32_t flows);
    void forwardFlowRaw(const FlowdexDevice& device, const std::string& datagram);
    void detectDataType(FlowdexDevice& device, const std::string& datagram);
    void countDropped(FlowdexDevice& device, uint64_t length);
    TemplateLimits templateLimits(const FlowdexDevice& device);

    // Devices and the cloud.
    void applyDeviceStatus(const FlowdexDeviceStatus& status);
    // Whether the table may take one more record: at its size, the least
    // recently seen unapproved record is erased for it.
    bool makeRoom();
    void eraseDevice(const InetAddr& key);
    void expireUnapproved(int64_t nowUs);
    // Asks the cloud about a new exporter unless more new exporters than
    // the lookup rate came: forged sources must not flood the cloud.
    void lookUpNewExporter(const InetAddr& key, FlowdexDevice& device);
    void sendDeviceLookup(const InetAddr& address);
    void sendDeviceConfiguration(const FlowdexDevice& device);
    void checkLookup();
    void scheduleLookupCheck();
    void sendDeviceStatistics();
    void deviceStatsRound();
    void refreshBuckets();
    void dumpDeviceStatus();
    void onConnectionTimeout();
    void toCloud(const FlowdexMsg& message);
    void toForwarders(const MessagePtr& message);
    static void diagnostic(const std::string& text);

    static const PeriodicRound<FlowdexCollector> kRounds[5];

    ActorRef m_oldForwarder;
    ActorRef m_newForwarder;
    UdpPortSet m_portSet;
    FlowdexSettingsCache m_settings;
    bool m_connected = false;
    bool m_timedOut = false;
    int64_t m_disconnectedAt;
    int64_t m_mspId = -1;
    int64_t m_clientId = -1;
    std::string m_udpPorts;
    bool m_enabled = false;
    int32_t m_status = FlowdexConfigured::DISABLED;
    // Before the table: its parsers give their bytes back as they go.
    TemplateBudget m_templateBudget;
    DeviceTable m_devices;
    SFlowDecoder m_sflowDecoder;
    // Records not approved, least recently seen first.
    AddressQueue m_unapproved;
    // Addresses whose lookup is to be checked, by when, each once; one
    // check tick is outstanding at most.
    AddressQueue m_pendingLookups;
    bool m_lookupCheckScheduled = false;
    TokenBucket m_newExporterLookups;
    uint64_t m_lookupsHeldBack = 0;
    uint64_t m_packetsSent = 0;
    uint64_t m_uncompressedBytesSent = 0;
    uint64_t m_compressedBytesSent = 0;
    // Datagrams from new addresses refused since the table was full, and
    // whether that was logged since the last statistics report.
    uint64_t m_unrecordedPackets = 0;
    bool m_unrecordedLogged = false;
};
