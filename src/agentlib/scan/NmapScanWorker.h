#pragma once
// One discovery scan of an IPv4 subnet ("NmapScanWorker" + session id): it
// tells the subnet map who scanned the subnet, pings every host of the range
// through the scan pacer, pings the silent ones again while sweeps remain,
// answers `result` (hosts in the order their ONLINE answers came) or
// `scan_failed`, and stops.

#include <memory>
#include <set>

#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/InetAddrText.h"

class NmapScanWorker : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> pacer, std::shared_ptr<ActorCell> subnetMap,
                       std::shared_ptr<ActorCell> agent);
    NmapScanWorker(ActorRef pacer, ActorRef subnetMap, ActorRef agent);

    void receive(int id, const NmapMsg& message) override;

private:
    void startScan(int id, const NmapScan& scan);
    // False when the scan cannot be served; m_result then holds scan_failed.
    bool collectHosts(int id, const NmapScan& scan);
    void tellSubnetMap(int id, const NmapScan& scan);
    void sweep();
    void onPingResult(const NmapPingResult& result);
    void completionCheck();

    ActorRef m_pacer;
    int32_t m_outstanding = 0;
    std::shared_ptr<Message> m_result;
    bool m_scanDebug;
    int32_t m_tries = 0;
    std::set<InetAddr> m_hosts;
    ActorRef m_replyTo;
    ActorRef m_subnetMap;
    ActorRef m_agent;
    int32_t m_requestId = Message::kInternalId;
};
