#pragma once
// The process-wide forwarder of syslog output to the syslog cluster, one for
// the old cluster and one for the new. Sessions tell it ForwarderMessages
// (logs, device statistics, unknown-device events); it batches them into
// gzip frames of length-prefixed records on a WebSocket of its own (see
// BatchForwarder). The new-cluster instance takes its host and token from
// the cloud's configuration, which the sessions pass on, and drops its
// connection when an agent's cloud link drops; the old-cluster instance
// connects where the local configuration says.

#include <cstdint>
#include <deque>
#include <string>

#include "agentlib/net/BatchForwarder.h"

class RavlinForwarder : public BatchForwarder {
public:
    using BatchForwarder::receive;

    static Props props(bool newCluster);
    explicit RavlinForwarder(bool newCluster);

    void preStart() override;
    void receive(const syslog::v1::forwarder::ForwarderMessage& message) override;
    void receive(int id, const RavlinMsg& message) override;

    // The limit of the frames kept while disconnected:
    // "RavlinForwarder.max-buffered-bytes" when a layer above the built-in
    // defaults gave it another value, else "FlowdexForwarder.max-buffered-bytes"
    // (both default to the same size).
    static int64_t bufferLimitBytes();

protected:
    Target connectionTarget() override;
    void logRetry(uint64_t delayMs, int64_t lastedSeconds, bool neverConnected) override;
    void logEvent(Event event, uint64_t a, uint64_t b) override;
    std::vector<std::pair<ActorRef, MessagePtr>> frameReports(const Contributions& contributions,
                                                               uint64_t compressedBytes,
                                                               uint64_t uncompressedBytes) override;
    void receiveOtherTick(std::shared_ptr<Message const> const& message) override;
    bool overflowMarksSendScheduled() const override { return false; }
    int64_t bufferLimit() const override { return bufferLimitBytes(); }

private:
    void logReport();

    bool m_newCluster;
    std::string m_host;
    std::string m_token;
    // Records per frame waiting in the buffer, oldest first, so that frames
    // dropped for the buffer's limit can be counted in records too.
    std::deque<uint64_t> m_bufferedRecords;
    uint64_t m_droppedFrames = 0;
    uint64_t m_droppedRecords = 0;
};
