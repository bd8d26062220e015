#pragma once
// The cloud link of one agent actor: opens the authenticated WebSocket to
// "<tenant>/agents/<id>/api" with the collector's identity headers, pings it,
// hands every cloud message its receiver child decodes to the agent (its
// parent), and sends what the agent gives it in batches: one binary frame per
// "WebSocket.send-period" (device data and SSH results at once), each
// starting with a premise-sequence record and kept in the association until
// the cloud confirms it. Carries out the agent's PURGE, REPLAY, RESET and
// SHUTDOWN; reports CONNECTED and DISCONNECTED. It never reconnects after a
// close: the agent creates a new one.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/codec/V1FrameBuilder.h"
#include "agentlib/core/ConnectionAttemptManager.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/net/WebSocketLink.h"
#include "agentlib/net/WebSocketRedirects.h"
#include "agentlib/runtime_services/NamedTick.h"

class Association;
struct NetworkInterfaceInfo;
struct SentBatch;
namespace Poco {
class Exception;
namespace Net {
class HTTPRequest;
}
}

template <class S, class R>
class WebSocketActor : public Actor, public ConnectionAttemptManager {
public:
    using Actor::receive;

    static Props props(const std::string& url, const std::string& secret, const std::string& parentDomain,
                       const std::string& parentUuid, const std::string& agentId,
                       std::shared_ptr<Association> association);

    WebSocketActor(std::string url, std::string secret, std::string parentDomain, std::string parentUuid,
                   std::string agentId, std::shared_ptr<Association> association);

    void preStart() override;
    void postStop() override;
    void receive(std::shared_ptr<Message const> const& message) override;
    void terminated() override;
    ~WebSocketActor() noexcept(false) override;

    // The timer ticks, compared by identity.
    static constinit inline const NamedTick DoEstablish{"DoEstablish"};
    static constinit inline const NamedTick DoShutdown{"DoShutdown"};
    static constinit inline const NamedTick DoSend{"DoSend"};
    static constinit inline const NamedTick DoPing{"DoPing"};

protected:
    // The limit of each wait of the handshake (from "websocket.connect-timeout").
    virtual int64_t connectTimeoutMs() const;

private:
    void handle(const MessagePtr& message);
    void openWebSocket();
    // Simulated mode: the identity the simulator plays, and its two texts
    // as headers; false when the simulator did not answer.
    bool simulatedIdentity(Poco::Net::HTTPRequest& request, NetworkInterfaceInfo& identity);
    void continueConnect();
    void followRedirection(const std::string& location);
    void connectionError(const std::string& reason);
    void control(const WebSocketControl& control);
    void outbound(const MessagePtr& message);
    void enqueue(const MessagePtr& message);
    void startFrame();
    bool sendsAtOnce(const AgentMsg& message) const;
    void sendQueued();
    // Hands kept frames from m_writeFrom on to the connection while little
    // waits there, writes what goes now, acknowledges what left whole, and
    // asks for room for the rest. Throws once the first frame in line has
    // not gone out within the send time-out: the link is then recycled.
    void pumpWrites();
    bool queueKeptFrames();
    void acknowledgeWritten();
    // Producers of frames queued but not written when the link closes read
    // on (within the bound): their frames stay kept for a replay.
    void releaseUnwritten();
    void sendPing();
    void close(bool notify);
    void tellParent(AgentProtobuf::Op op);
    // Unconfirmed bytes at which the association is given up.
    uint64_t giveUpBytes() const;

    std::string m_url;
    std::string m_secret;
    std::string m_parentDomain;
    std::string m_parentUuid;
    std::string m_agentId;
    std::shared_ptr<Association> m_association;
    ActorRef m_receiver;
    ExponentialBackoff m_backoff;
    WebSocketLink<S> m_link;
    int32_t m_sendPeriod = 250;
    std::vector<MessagePtr> m_pending;
    // The frame of the pending messages, built as they arrive; its premise
    // record holds the numbers of when the first one came.
    V1FrameBuilder m_frame;
    int64_t m_frameAssociation = 0;
    int64_t m_frameSequence = 0;
    int64_t m_frameReceived = 0;
    bool m_sendScheduled = false;
    bool m_closed = false;
    // The receiver's end after a close must not report a second DISCONNECTED.
    bool m_disconnectReported = false;
    WebSocketRedirects m_redirects;
    uint64_t m_maxSentQueueBytes = 0;
    // The sequence of the next kept frame to write on this connection.
    int64_t m_writeFrom = 0;
    // Producers to acknowledge once the connection's frame counter passes `frame`.
    struct WrittenAcks {
        uint64_t frame;
        std::vector<ActorRef> targets;
    };
    std::deque<WrittenAcks> m_writeAcks;
    bool m_writeWaitPending = false;
};
