#include "agentlib/actor/Actor.h"

#include <stdexcept>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/MessageTally.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/actor/UnhandledThrottle.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

namespace {

void logError(const std::string& text) {
    if (logLevel() >= 3) log(3, text);
}

std::string senderName() {
    return nameOf(Actor::sender());
}

// The number of the first field that this build does not know, when a peer
// with a newer schema sent one; 0 otherwise.
int unknownFieldNumber(const google::protobuf::Message& message) {
    const google::protobuf::UnknownFieldSet& unknown = message.GetReflection()->GetUnknownFields(message);
    return unknown.field_count() > 0 ? unknown.field(0).number() : 0;
}

ActorCell* requireCurrent(const char* operation) {
    ActorCell* cell = ActorCell::current();
    if (!cell) throw std::logic_error(std::string(operation) + " needs a running actor");
    return cell;
}

}  // namespace

Actor::~Actor() noexcept(false) = default;

void Actor::preStart() {}
void Actor::postStop() {}

// ---------------------------------------------------------------- routing

void Actor::receive(std::shared_ptr<Message const> const& message) {
    if (MessageTally::enabled()) countMessage(message);
    switch (message->protocol.version_case()) {
        case agent::Protocol::kV1: {
            const AgentMsg& v1 = message->protocol.v1();
            if (v1.msg_case() == AgentMsg::kInternal && v1.internal().msg_case() == InternalMsg::kSingleton) {
                receiveSingleton(message);
            } else {
                receive(message->id, v1);
            }
            return;
        }
        case agent::Protocol::kV2:
            receive(message->ctx, message->protocol.v2());
            return;
        case agent::Protocol::VERSION_NOT_SET:
            logError("VERSION_NOT_SET received from " + senderName());
            throw ActorAbortException("");
        default:
            logError("Message version sent by " + senderName() + " of case " +
                     std::to_string(static_cast<int>(message->protocol.version_case())) + " was not understandable");
            return;
    }
}

void Actor::receiveSingleton(std::shared_ptr<Message const> const&) {
    unhandled();
}

void Actor::receive(int id, const AgentMsg& message) {
    switch (message.msg_case()) {
        case AgentMsg::kGate: return receive(id, message.gate());
        case AgentMsg::kNmap: return receive(id, message.nmap());
        case AgentMsg::kSnmp: return receive(id, message.snmp());
        case AgentMsg::kTcpProxyControl: return receive(id, message.tcp_proxy_control());
        case AgentMsg::kTcpCommand: return receive(id, message.tcp_command());
        case AgentMsg::kTcpEvent: return receive(id, message.tcp_event());
        case AgentMsg::kUdpProxyControl: return receive(id, message.udp_proxy_control());
        case AgentMsg::kUdpCommand: return receive(id, message.udp_command());
        case AgentMsg::kUdpEvent: return receive(id, message.udp_event());
        case AgentMsg::kUdpConnectedCommand: return receive(id, message.udp_connected_command());
        case AgentMsg::kUdpConnectedEvent: return receive(id, message.udp_connected_event());
        case AgentMsg::kHttpProxyControl: return receive(id, message.http_proxy_control());
        case AgentMsg::kHttpMessage: return receive(id, message.http_message());
        case AgentMsg::kHttpException: return receive(id, message.http_exception());
        case AgentMsg::kPing: return receive(id, message.ping());
        case AgentMsg::kSsh: return receive(id, message.ssh());
        case AgentMsg::kFtp: return receive(id, message.ftp());
        case AgentMsg::kServiceDebugger: return receive(id, message.service_debugger());
        case AgentMsg::kFlowdex: return receive(id, message.flowdex());
        case AgentMsg::kHealth: return receive(message.health());
        case AgentMsg::kAuth: return receive(message.auth());
        case AgentMsg::kRavlin: return receive(id, message.ravlin());
        case AgentMsg::kInternal: {
            const InternalMsg& internal = message.internal();
            switch (internal.msg_case()) {
                case InternalMsg::kTest: return receive(internal.test());
                case InternalMsg::kActor:
                    if (internal.actor().op() == ActorSystemProtobuf_Op_TERMINATED) return terminated();
                    if (internal.actor().op() == ActorSystemProtobuf_Op_RECEIVE_TIMEOUT) return receiveTimeout();
                    return logUnhandled(this, currentMessage());
                case InternalMsg::kDebug: return receive(internal.debug());
                case InternalMsg::kAgent: return receive(internal.agent());
                case InternalMsg::kSelecter: return receive(internal.selecter());
                case InternalMsg::kDomainInfo: return receive(internal.domain_info());
                case InternalMsg::kSim: return receive(internal.sim());
                case InternalMsg::kReleaseManager: return receive(internal.release_manager());
                case InternalMsg::kFlow: return receive(internal.flow());
                case InternalMsg::kFxEgress: return receive(internal.fx_egress());
                case InternalMsg::kSubnetMessage: return receive(internal.subnet_message());
                case InternalMsg::kAgentState: return receive(internal.agent_state());
                case InternalMsg::kUpgraderMessage: return receive(internal.upgrader_message());
                case InternalMsg::kForwarderMessage: return receive(internal.forwarder_message());
                default:
                    // No handler slot: straight to the log, past any unhandled() override.
                    return logUnhandled(this, currentMessage());
            }
        }
        case AgentMsg::MSG_NOT_SET:
            if (int number = unknownFieldNumber(message)) {
                // A case of a newer schema from the network, not a fault of ours.
                logError("v1agent Message sent by " + senderName() + " of case " + std::to_string(number) +
                         " was not understandable");
                return;
            }
            logError("v1agent MSG_NOT_SET received from " + senderName());
            throw ActorAbortException("");
        default:
            logError("v1agent Message sent by " + senderName() + " of case " +
                     std::to_string(static_cast<int>(message.msg_case())) + " was not understandable");
            return;
    }
}

void Actor::receive(const agent::v2::CloudContext& ctx, const agent::v2::AgentMsg& message) {
    switch (message.msg_case()) {
        case agent::v2::AgentMsg::kAuth: return receive(message.auth());
        case agent::v2::AgentMsg::kControl: return receive(ctx, message.control());
        case agent::v2::AgentMsg::kHttp: return receive(ctx, message.http());
        case agent::v2::AgentMsg::kSnmp: return receive(ctx, message.snmp());
        case agent::v2::AgentMsg::MSG_NOT_SET: {
            // A routed message comes from the agent-control link: an empty one,
            // or one whose case this build does not know, is the peer's
            // business and must not stop the link's owner. Only a message
            // built in this process without a case is our own fault.
            int number = unknownFieldNumber(message);
            if (number != 0 || ctx.has_routing()) {
                logError("v2agent Message sent by " + senderName() + " of case " + std::to_string(number) +
                         " was not understandable");
                return;
            }
            logError("v2agent MSG_NOT_SET received from " + senderName());
            throw ActorAbortException("");
        }
        default:
            logError("v2agent Message sent by " + senderName() + " of case " +
                     std::to_string(static_cast<int>(message.msg_case())) + " was not understandable");
            return;
    }
}

// Every typed handler defaults to unhandled().
void Actor::receive(int, const GateMsg&) { unhandled(); }
void Actor::receive(int, const NmapMsg&) { unhandled(); }
void Actor::receive(int, const SnmpMsg&) { unhandled(); }
void Actor::receive(int, const TcpProxyControl&) { unhandled(); }
void Actor::receive(int, const TcpCommand&) { unhandled(); }
void Actor::receive(int, const TcpEvent&) { unhandled(); }
void Actor::receive(int, const UdpProxyControl&) { unhandled(); }
void Actor::receive(int, const UdpCommand&) { unhandled(); }
void Actor::receive(int, const UdpEvent&) { unhandled(); }
void Actor::receive(int, const UdpConnectedCommand&) { unhandled(); }
void Actor::receive(int, const UdpConnectedEvent&) { unhandled(); }
void Actor::receive(int, const HttpProxyControl&) { unhandled(); }
void Actor::receive(int, const HttpMessage&) { unhandled(); }
void Actor::receive(int, const HttpException&) { unhandled(); }
void Actor::receive(int, const PingMsg&) { unhandled(); }
void Actor::receive(int, const SshMsg&) { unhandled(); }
void Actor::receive(int, const FtpMsg&) { unhandled(); }
void Actor::receive(int, const ServiceDebugger&) { unhandled(); }
void Actor::receive(int, const FlowdexMsg&) { unhandled(); }
void Actor::receive(int, const RavlinMsg&) { unhandled(); }
void Actor::receive(const TestProtobuf&) { unhandled(); }
void Actor::receive(const DebugProtobuf&) { unhandled(); }
void Actor::receive(const AgentProtobuf&) { unhandled(); }
void Actor::receive(const SelecterMessage&) { unhandled(); }
void Actor::receive(const DomainInfo&) { unhandled(); }
void Actor::receive(const SimMsg&) { unhandled(); }
void Actor::receive(const ReleaseManagerMessage&) { unhandled(); }
void Actor::receive(const FlowRaw&) { unhandled(); }
void Actor::receive(const FlowdexEgressNotification&) { unhandled(); }
void Actor::receive(const SubnetMessage&) { unhandled(); }
void Actor::receive(const AgentState&) { unhandled(); }
void Actor::receive(const UpgraderMessage&) { unhandled(); }
void Actor::receive(const HealthMsg&) { unhandled(); }
void Actor::receive(const syslog::v1::forwarder::ForwarderMessage&) { unhandled(); }
void Actor::receive(const agent::auth::v1::AuthMsg&) { unhandled(); }
void Actor::receive(const agent::v2::CloudContext&, const agent::v2::ControlMsg&) { unhandled(); }
void Actor::receive(const agent::v2::CloudContext&, const agent::v2::HttpMsg&) { unhandled(); }
void Actor::receive(const agent::v2::CloudContext&, const agent::v2::SnmpMsg&) { unhandled(); }

void Actor::unhandled() {
    logUnhandled(this, currentMessage());
}

void Actor::onAbort() {}

void Actor::terminated() {
    ActorRef me = self();
    tell(me, POISON_PILL, me);
}

void Actor::receiveTimeout() {
    unhandled();
}

void Actor::logUnhandled(Actor*, const std::shared_ptr<Message const>& message) {
    if (!message) return;
    int32_t throttle = 1;
    try {
        throttle = config().getInt("Agent.throttle-unhandled-logs");
    } catch (...) {
        throttle = 1;
    }
    if (throttle != 0 && !UnhandledThrottle::firstOfKind(UnhandledThrottle::kindOf(*message))) return;
    if (logLevel() >= 4) {
        log(4, "Unhandled message: id:" + std::to_string(message->id) + " " +
                   shortDebugString(message->protocol, 80));
    }
}

// ---------------------------------------------------------------- addressing

ActorRef Actor::self() {
    ActorCell* cell = ActorCell::current();
    return cell ? cell->self() : ActorRef();
}

ActorRef Actor::sender() {
    ActorCell* cell = ActorCell::current();
    return cell ? cell->sender() : ActorRef();
}

ActorRef Actor::parent() {
    ActorCell* cell = ActorCell::current();
    return cell ? cell->parent() : ActorRef();
}

MessagePtr Actor::currentMessage() {
    ActorCell* cell = ActorCell::current();
    return cell ? cell->currentMessage() : MessagePtr();
}

DispatcherPtr Actor::currentDispatcher() {
    ActorCell* cell = ActorCell::current();
    return cell ? cell->dispatcher() : DispatcherPtr();
}

void Actor::tell(const ActorRef& receiver, MessagePtr message, const ActorRef& sender) {
    if (!receiver) {
        if (logLevel() >= 7 && message) {
            log(7, "Actor " + nameOf(sender) + " sent message to null ActorRef (message: " +
                       std::to_string(message->id) + " " + shortDebugString(message->protocol, -1) + ")");
        }
        return;
    }
    receiver->tell(sender, std::move(message));
}

void Actor::tell(const ActorRef& receiver, MessagePtr message) {
    tell(receiver, std::move(message), ActorCell::currentRef());
}

void Actor::forward(const ActorRef& target) {
    tell(target, currentMessage(), sender());
}

void Actor::tellAfter(const ActorRef& receiver, MessagePtr message, int64_t delayMs, const ActorRef& sender) {
    if (!receiver) {
        tell(receiver, std::move(message), sender);
        return;
    }
    SystemTimer* timer = ActorCell::timer();
    if (!timer) return;
    timer->scheduleAfterMs(std::make_shared<ActorCell::ScheduledSend>(receiver, sender, std::move(message)), delayMs);
}

ActorRef Actor::watch(const ActorRef& ref) {
    ActorCell* cell = requireCurrent("watch");
    if (ref) {
        ref->tell(cell->self(), WATCH);
        cell->addWatching(ref);
    }
    return ref;
}

ActorRef Actor::unwatch(const ActorRef& ref) {
    ActorCell* cell = requireCurrent("unwatch");
    if (ref) {
        ref->tell(cell->self(), UNWATCH);
        cell->removeWatching(ref);
    }
    return ref;
}

// ---------------------------------------------------------------- creation

ActorRef Actor::actorOf(const Props& props, std::string name) {
    ActorCell* cell = requireCurrent("actorOf");
    return actorOf(props, std::move(name), cell->dispatcher());
}

ActorRef Actor::actorOf(const Props& props, std::string name, DispatcherPtr dispatcher) {
    ActorCell* cell = requireCurrent("actorOf");
    ActorRef child = ActorCell::create(props, std::move(name), std::move(dispatcher));
    cell->addChild(child);
    return child;
}

ActorRef Actor::actorOf(const Props& props, const ActorRef& parent, std::string name, DispatcherPtr dispatcher) {
    ActorRef child = ActorCell::create(props, std::move(name), std::move(dispatcher));
    auto attach = std::make_shared<SystemMessage>(ActorSystemProtobuf_Op_ATTACH_ACTOR);
    attach->actors.push_back(child);
    tell(parent, std::move(attach), ActorCell::currentRef());
    return child;
}

ActorRef Actor::detachedActorOf(const Props& props, std::string name, DispatcherPtr dispatcher) {
    ActorRef cell = ActorCell::create(props, std::move(name), std::move(dispatcher));
    cell->start();
    return cell;
}
