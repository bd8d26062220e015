#pragma once
// One cloud SSH session: registers its id with the agent, tries the cloud's
// targets one after the other until one accepts the login, answers
// supported / not_authorized / not_supported, then carries the cloud's
// numbered shell channels over that one connection. After the login
// libssh2 runs non-blocking and the session waits on the socket through the
// select actor; one readiness request covers every channel and carries the
// keepalive as its time-out.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "agent/v1/ssh.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/terminal/SshChannel.h"
#include "agentlib/terminal/SshConnection.h"

class SshSession : public Actor {
public:
    using Actor::receive;

    static constexpr int READ = 1;
    static constexpr int WRITE = 2;
    static constexpr size_t kReadSize = 65536;
    static constexpr unsigned int kChannelWindow = 2 * 1024 * 1024;
    static constexpr unsigned int kChannelPacket = 32 * 1024;
    // A window_change the device keeps refusing is dropped after this many.
    static constexpr int kMaxPtySizeRefusals = 3;
    // The cloud's channels and the requests queued on one channel are
    // bounded ("SshService.max-channels", "SshService.max-queued-requests"):
    // a cloud that sends faster than a device takes would otherwise grow the
    // session without limit.
    static constexpr int kDefaultMaxChannels = 64;
    static constexpr int kDefaultMaxQueuedRequests = 1000;

    static Props props(ActorRef agent, int sessionId);
    SshSession(ActorRef agent, int32_t sessionId);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const SshMsg& message) override;
    void receive(int id, const ServiceDebugger& message) override;
    void receive(const SelecterMessage& message) override;
    ~SshSession() override;

private:
    // Connection half.
    void createSessionRequest(int id, const SshTargetList& list);
    void tryNextTarget();
    // 0 logged in, 1 failed before authentication, 2 failed at authentication.
    int createSession(const SshTarget& target);
    bool hostKeyAccepted(const std::string& hostPort);
    bool authenticate(const SshTarget& target, const std::string& hostPort, const SshLoginDeadline& deadline);
    // A handshake that failed: the version guard's or the deadline's reason
    // when one of them ended it, libssh2's error otherwise.
    void reportLoginFailure(const std::string& operation, int code, const SshLoginDeadline& deadline,
                            const std::string& hostPort);
    // Disconnects a session whose login failed, within what is left of the deadline.
    void sayGoodbye(const SshLoginDeadline& deadline);
    void setMethodPref(const std::string& key, int type);
    std::string reportError(const std::string& operation);
    void diagnostic(const std::string& text);
    void sendReply();

    // Channel half.
    void channelCase(const SshChannelMessage& message);
    bool channelOp(int32_t id, int ops);
    void runChannel(int32_t id);
    bool readChannels(int32_t id, SshChannel& channel, int stream);
    bool writeQueue(int32_t id, SshChannel& channel);
    // Reads every open channel but `except`: libssh2 may have taken their
    // data off the socket while it served another channel.
    void readOtherChannels(int32_t except);
    void doSelect();
    // Queues a request on a channel; a full queue fails the channel.
    void queueRequest(int32_t id, SshChannel& channel);
    bool handleChannelError(int32_t id, int code, const std::string& operation, bool opening);
    std::shared_ptr<Message> channelFailure(int32_t id, const std::string& text) const;
    std::shared_ptr<Message> newChannelMessage(int32_t id) const;
    bool windowOpen() const { return m_windowSize <= 0 || m_outstanding < m_windowSize; }
    bool connectionUsable() const { return m_connection.m_session != nullptr && !m_stopping; }
    void stopSelf();

    ActorRef m_agent;
    int32_t m_sessionId;
    SshConnection m_connection;
    std::map<int32_t, SshChannel> m_channels;
    std::deque<SshTarget> m_targets;
    std::shared_ptr<Message> m_reply;
    int32_t m_outstanding = 0;
    int32_t m_windowSize;
    int32_t m_targetDelay;
    size_t m_maxChannels;
    size_t m_maxQueuedRequests;
    bool m_debug = false;
    // Why the last target was refused before any login (its host key), for
    // the answers that carry a text.
    std::string m_refusal;
    bool m_keepalive = true;
    // A stop is on its way: no more libssh2 calls on this connection.
    bool m_stopping = false;
};
