#include "cloudsim/program/SnmpWalkDemo.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/SnmpRecords.h"

namespace cloudsim {

namespace {

constexpr int32_t kSession = 101;
constexpr int32_t kWalkId = 1;
const std::string kSystemGroup = "1.3.6.1.2.1.1";

// Waits in short slices so that a stop is noticed; the first record that
// matches, or null.
MessagePtr waitForRecord(const CloudSim& sim, const std::atomic<bool>& stop,
                         const std::function<bool(const Message&)>& match) {
    MessagePtr found;
    while (!stop.load()) {
        const bool ready = sim.waitForLedger(
            [&](const CloudLinkLedger& ledger) {
                for (const CloudFrameRecord& frame : ledger.accepted) {
                    for (const MessagePtr& m : frame.messages) {
                        if (m->protocol.has_v1() && match(*m)) {
                            found = m;
                            return true;
                        }
                    }
                }
                return false;
            },
            std::chrono::milliseconds(200));
        if (ready) return found;
    }
    return nullptr;
}

bool splitDevice(const std::string& device, std::string& host, int& port) {
    const auto colon = device.rfind(':');
    if (colon == std::string::npos) return false;
    host = device.substr(0, colon);
    unsigned char bytes[4];
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1) return false;
    try {
        size_t used = 0;
        port = std::stoi(device.substr(colon + 1), &used);
        return used == device.size() - colon - 1 && port > 0 && port < 65536;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool isSnmpDevice(const std::string& device) {
    std::string host;
    int port = 0;
    return splitDevice(device, host, port);
}

void runSnmpWalkDemo(CloudSim& sim, const std::string& device, const std::atomic<bool>& stop,
                     const std::function<void(const std::string&)>& print) {
    std::string host;
    int port = 0;
    if (!splitDevice(device, host, port)) return;
    // In service: the collector pings the gate once its negotiation is over.
    if (!waitForRecord(sim, stop, [](const Message& m) { return m.id == 0 && m.v1().gate().has_ping(); })) return;
    const long link = sim.liveCloudLink();
    if (link < 0) return;
    print("SNMP: opening session " + std::to_string(kSession) + " on the collector's SNMP service");
    sim.sendRecords(static_cast<size_t>(link), {snmpCreateSession(kSession)});
    if (!waitForRecord(sim, stop, [](const Message& m) { return isSnmpAnswer(m, kSession, 0, SnmpMsg::kConnected); })) {
        return;
    }
    print("SNMP: walking " + kSystemGroup + " of " + device + " through the collector");
    sim.sendRecords(static_cast<size_t>(link),
                    {snmpRecord(kSession, kWalkId - 1, [](SnmpMsg& m) { m.mutable_settings()->set_maxrepetitions(10); }),
                     snmpRecord(kSession, kWalkId, [&](SnmpMsg& m) {
                         *m.mutable_walk()->mutable_oid() = snmpOid(kSystemGroup);
                         *m.mutable_walk()->mutable_target() = snmpCommunityTarget(host, port);
                     })});
    const MessagePtr answer = waitForRecord(sim, stop, [](const Message& m) {
        return isSnmpAnswer(m, kSession, kWalkId, SnmpMsg::kResult) ||
               isSnmpAnswer(m, kSession, kWalkId, SnmpMsg::kFailure) ||
               isSnmpAnswer(m, kSession, kWalkId, SnmpMsg::kNoResult);
    });
    if (!answer) return;
    const SnmpMsg& snmp = answer->v1().snmp();
    if (snmp.has_failure()) {
        print("SNMP: the walk of " + device + " failed: " + snmp.failure().value());
    } else if (snmp.has_no_result()) {
        print("SNMP: the walk of " + device + " found nothing");
    } else {
        print("SNMP: " + std::to_string(snmp.result().oids_size()) + " rows from " + device + ":");
        for (const SnmpVarBind& bind : snmp.result().oids()) print("  " + snmpVarBindText(bind));
    }
}

}  // namespace cloudsim
