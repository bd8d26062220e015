#pragma once
// The base of every actor. The cell hands each message to receive(MessagePtr),
// which routes it by payload version and case to one typed handler; every
// handler defaults to unhandled(), so an actor overrides only what it
// understands. The order of the virtual operations below is fixed: subclasses
// declare their own virtual operations after these.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/protocol.pb.h"
#include "agent/v1/agent.pb.h"
#include "agent/v1/internal.pb.h"
#include "agent/v2/agent.pb.h"
#include "agent/v2/routing.pb.h"
#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/Props.h"

class ActorCell;
class Future;

class Actor {
public:
    class SystemMessage;

    // Process-wide instances, alive for the whole process.
    static const MessagePtr TERMINATED;
    static const MessagePtr POISON_PILL;
    static const MessagePtr RECEIVE_TIMEOUT;
    static const MessagePtr WATCH;
    static const MessagePtr UNWATCH;
    // The success value of continuations that produce no message.
    static const MessagePtr VoidIgnore;

    Actor() = default;
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // 0, 1: lifecycle hooks.
    virtual void preStart();
    virtual void postStop();
    // 2: every message; routes by version and case. The cell holds the
    // message until the handler returns (currentMessage()), so the handler
    // gets the cell's reference; one that keeps the message copies it.
    virtual void receive(std::shared_ptr<Message const> const& message);
    // 3: named timer ticks (v1 internal `singleton`); compare by identity.
    virtual void receiveSingleton(std::shared_ptr<Message const> const& message);
    // 4: every other v1 message; routes by AgentMsg case.
    virtual void receive(int id, const AgentMsg& message);
    // 5 to 24: v1 service traffic with its session id.
    virtual void receive(int id, const GateMsg& message);
    virtual void receive(int id, const NmapMsg& message);
    virtual void receive(int id, const SnmpMsg& message);
    virtual void receive(int id, const TcpProxyControl& message);
    virtual void receive(int id, const TcpCommand& message);
    virtual void receive(int id, const TcpEvent& message);
    virtual void receive(int id, const UdpProxyControl& message);
    virtual void receive(int id, const UdpCommand& message);
    virtual void receive(int id, const UdpEvent& message);
    virtual void receive(int id, const UdpConnectedCommand& message);
    virtual void receive(int id, const UdpConnectedEvent& message);
    virtual void receive(int id, const HttpProxyControl& message);
    virtual void receive(int id, const HttpMessage& message);
    virtual void receive(int id, const HttpException& message);
    virtual void receive(int id, const PingMsg& message);
    virtual void receive(int id, const SshMsg& message);
    virtual void receive(int id, const FtpMsg& message);
    virtual void receive(int id, const ServiceDebugger& message);
    virtual void receive(int id, const FlowdexMsg& message);
    virtual void receive(int id, const RavlinMsg& message);
    // 25 to 39: internal messages, v1 `health` and `auth` (also v2 `auth`).
    virtual void receive(const TestProtobuf& message);
    virtual void receive(const DebugProtobuf& message);
    virtual void receive(const AgentProtobuf& message);
    virtual void receive(const SelecterMessage& message);
    virtual void receive(const DomainInfo& message);
    virtual void receive(const SimMsg& message);
    virtual void receive(const ReleaseManagerMessage& message);
    virtual void receive(const FlowRaw& message);
    virtual void receive(const FlowdexEgressNotification& message);
    virtual void receive(const SubnetMessage& message);
    virtual void receive(const AgentState& message);
    virtual void receive(const UpgraderMessage& message);
    virtual void receive(const HealthMsg& message);
    virtual void receive(const syslog::v1::forwarder::ForwarderMessage& message);
    virtual void receive(const agent::auth::v1::AuthMsg& message);
    // 40: every v2 message; routes by v2 case.
    virtual void receive(const agent::v2::CloudContext& ctx, const agent::v2::AgentMsg& message);
    // 41 to 43: v2 service traffic with its routing context.
    virtual void receive(const agent::v2::CloudContext& ctx, const agent::v2::ControlMsg& message);
    virtual void receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message);
    virtual void receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message);
    // 44: the default of every typed handler: logs the current message.
    virtual void unhandled();
    // 45: after an exception escaped a handler and was logged.
    virtual void onAbort();
    // 46: a watched actor ended (its reference is sender()); stops this one by default.
    virtual void terminated();
    // 47: the receive timeout elapsed.
    virtual void receiveTimeout();
    // 48, 49. May throw: the cell catches it like any other exception of the actor.
    virtual ~Actor() noexcept(false);

    // The cell that owns this actor.
    ActorCell* cell() const { return m_cell; }

    // Addressing; these act on the actor running on the calling thread.
    static ActorRef self();
    static ActorRef sender();
    static ActorRef parent();
    static MessagePtr currentMessage();
    static DispatcherPtr currentDispatcher();

    // Any thread. An empty receiver is logged at level 7 and the message lost.
    static void tell(const ActorRef& receiver, MessagePtr message, const ActorRef& sender);
    // With the current actor (or nobody) as sender.
    static void tell(const ActorRef& receiver, MessagePtr message);
    // The current message to `target`, with the current sender.
    static void forward(const ActorRef& target);
    // Tells `message` after `delayMs`; cannot be withdrawn. The receiver and
    // sender are held weakly meanwhile.
    static void tellAfter(const ActorRef& receiver, MessagePtr message, int64_t delayMs, const ActorRef& sender);
    // ActorCell::ask.
    static std::shared_ptr<Future> ask(const ActorRef& target, MessagePtr message, unsigned int timeoutMs);
    static ActorRef watch(const ActorRef& ref);
    static ActorRef unwatch(const ActorRef& ref);

    // A child of the current actor, on its dispatcher or the given one.
    static ActorRef actorOf(const Props& props, std::string name);
    static ActorRef actorOf(const Props& props, std::string name, DispatcherPtr dispatcher);
    // A child of `parent`, adopted when the parent handles ATTACH_ACTOR.
    static ActorRef actorOf(const Props& props, const ActorRef& parent, std::string name, DispatcherPtr dispatcher);
    // An actor with no parent.
    static ActorRef detachedActorOf(const Props& props, std::string name, DispatcherPtr dispatcher);

    // The unhandled-message log, throttled per message kind.
    static void logUnhandled(Actor* actor, const std::shared_ptr<Message const>& message);

private:
    friend class ActorCell;
    ActorCell* m_cell = nullptr;
};
