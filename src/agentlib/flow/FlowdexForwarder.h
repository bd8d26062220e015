#pragma once
// The process-wide forwarder of admitted flow datagrams to the flow cluster
// (one for the old cluster, one for the new). Collectors tell it one FlowRaw
// per datagram and pass it the cloud's configuration, from which it takes
// the cluster URI and the token it signs each connection's credential with.
// After each written frame it tells every collector whose records the frame
// held how many records and bytes went out on its behalf.

#include <set>
#include <string>

#include "agentlib/net/BatchForwarder.h"

class FlowdexForwarder : public BatchForwarder {
public:
    using BatchForwarder::receive;

    static Props props(bool newCluster);
    explicit FlowdexForwarder(bool newCluster);

    void receive(int id, const FlowdexMsg& message) override;
    void receive(const FlowRaw& flow) override;

protected:
    Target connectionTarget() override;
    std::vector<std::pair<ActorRef, MessagePtr>> frameReports(const Contributions& contributions,
                                                               uint64_t compressedBytes,
                                                               uint64_t uncompressedBytes) override;
    void logRetry(uint64_t delayMs, int64_t lastedSeconds, bool neverConnected) override;
    void logEvent(Event event, uint64_t a, uint64_t b) override;
    void terminatedOther() override;

private:
    std::set<ActorRef> m_clients;
    std::string m_host;
    std::string m_token;
    bool m_newCluster;
};
