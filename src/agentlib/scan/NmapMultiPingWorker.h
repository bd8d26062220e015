#pragma once
// One `ping_multiple` request ("NmapPingMultiple" + session id): pings every
// distinct address through the ping pacer, pings again only those answered
// OFFLINE while sweeps remain, answers the parent one `ping_results` with one
// result per distinct address, writes a healthcheck line and stops.

#include <memory>
#include <set>

#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/InetAddrText.h"

class NmapMultiPingWorker : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> pinger);
    explicit NmapMultiPingWorker(ActorRef pinger);

    void receive(int id, const NmapMsg& message) override;

private:
    void start(int id, const NmapPingMultiple& request);
    void sweep();
    void onPingResult(const NmapPingResult& result);
    void completionCheck();

    ActorRef m_pinger;
    int32_t m_outstanding = 0;
    std::shared_ptr<Message> m_result;
    int32_t m_tries = 0;
    std::set<InetAddr> m_addresses;
    int32_t m_timeout = 0;
    int64_t m_started;
    bool m_requested = false;
};
