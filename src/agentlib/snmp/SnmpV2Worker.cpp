#include "agentlib/snmp/SnmpV2Worker.h"

#include <Poco/Exception.h>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/snmp/SnmpV2Conversion.h"

using namespace SnmpV2Conversion;

SnmpV2Worker::SnmpV2Worker(ActorRef worker) : m_worker(std::move(worker)) {}

Props SnmpV2Worker::props(ActorRef worker) {
    return Props([worker]() -> Actor* { return new SnmpV2Worker(worker); });
}

void SnmpV2Worker::receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message) {
    switch (message.msg_case()) {
        case agent::v2::SnmpMsg::kRequest: startWalk(ctx, message.request()); return;
        case agent::v2::SnmpMsg::kBasicSnmpRequest: startBasic(ctx, message.basic_snmp_request()); return;
        default: logUnhandled(this, currentMessage());
    }
}

InetAddr SnmpV2Worker::resolve(const std::string& host) {
    if (m_hasResolved && host == m_resolvedHost) return m_resolved;
    // A host name waits for the resolver.
    BlockingSection blocking;
    m_resolved = parseTargetHost(host);
    m_resolvedHost = host;
    m_hasResolved = true;
    return m_resolved;
}

std::shared_ptr<Message> SnmpV2Worker::makeV1SnmpMessage() const {
    auto message = newMessage(Message::kInternalId);
    message->ctx = m_context;
    message->protocol.mutable_v1()->mutable_snmp()->set_id(0);
    return message;
}

std::shared_ptr<Message> SnmpV2Worker::makeV2Answer() const {
    auto message = newMessage(Message::kInternalId);
    message->ctx = m_context;
    message->protocol.mutable_v2()->mutable_snmp();
    return message;
}

void SnmpV2Worker::startWalk(const agent::v2::CloudContext& ctx, const agent::v2::SnmpWalkRowsRequest& request) {
    const std::string name = "SnmpRowWalker-" + (ctx.has_routing() ? ctx.routing().request_id() : std::string());
    m_rowWalker = watch(actorOf(ActorProps::snmpRowWalker(m_worker), name));
    m_context = ctx;
    m_replyTo = sender();
    m_isBasic = false;
    const HostResolver resolver = [this](const std::string& host) { return resolve(host); };
    try {
        auto settings = makeV1SnmpMessage();
        *settings->protocol.mutable_v1()->mutable_snmp()->mutable_settings() = toV1Settings(request);
        tell(m_rowWalker, settings, self());
        tell(m_worker, settings, self());

        auto setRate = makeV1SnmpMessage();
        *setRate->protocol.mutable_v1()->mutable_snmp()->mutable_set_rate() = toV1SetRate(request, resolver);
        tell(m_rowWalker, setRate, self());
        tell(m_worker, setRate, self());

        auto walk = makeV1SnmpMessage();
        *walk->protocol.mutable_v1()->mutable_snmp()->mutable_walk_rows() = toV1WalkRows(request, resolver);
        tell(m_rowWalker, std::move(walk), self());
    } catch (const Poco::Exception& error) {
        failConversion(error.displayText());
    } catch (const std::exception& error) {
        failConversion(error.what());
    }
}

void SnmpV2Worker::startBasic(const agent::v2::CloudContext& ctx, const agent::v2::SnmpRequest& request) {
    m_context = ctx;
    m_replyTo = sender();
    m_isBasic = true;
    try {
        auto message = makeV1SnmpMessage();
        *message->protocol.mutable_v1()->mutable_snmp()->mutable_request() =
            toV1Request(request, [this](const std::string& host) { return resolve(host); });
        tell(m_worker, std::move(message), self());
    } catch (const Poco::Exception& error) {
        failConversion(error.displayText());
    } catch (const std::exception& error) {
        failConversion(error.what());
    }
}

void SnmpV2Worker::failConversion(const std::string& text) {
    auto answer = makeV2Answer();
    agent::v2::SnmpFailure* failure = answer->protocol.mutable_v2()->mutable_snmp()->mutable_response()->mutable_failure();
    failure->set_value(text);
    failure->set_log(false);
    failure->set_typ(agent::v2::SnmpFailure::OTHER);
    failure->mutable_packets()->mutable_sent()->set_value(0);
    failure->mutable_packets()->mutable_received()->set_value(0);
    tell(m_replyTo, std::move(answer), self());
    tell(self(), POISON_PILL, self());
}

void SnmpV2Worker::receive(int, const SnmpMsg& message) {
    if (m_isBasic) {
        // Answers of a simulated agent come from its own device simulator.
        ACTOR_ASSERT(sender() == m_worker || simulatedBehavior());
    } else {
        ACTOR_ASSERT(sender() == m_rowWalker);
    }
    auto answer = makeV2Answer();
    agent::v2::SnmpMsg* snmp = answer->protocol.mutable_v2()->mutable_snmp();
    bool final = true;
    bool known = true;
    if (m_isBasic) {
        agent::v2::SnmpResponse* response = snmp->mutable_basic_snmp_response();
        switch (message.msg_case()) {
            case SnmpMsg::kResult: *response->mutable_result() = toV2VarBindList(message.result()); break;
            case SnmpMsg::kFailure: *response->mutable_failure() = toV2Failure(message.failure()); break;
            case SnmpMsg::kNoResult: response->mutable_no_result(); break;
            default: known = false;
        }
    } else {
        agent::v2::SnmpWalkRowsResponse* response = snmp->mutable_response();
        switch (message.msg_case()) {
            case SnmpMsg::kResult:
                *response->mutable_result() = toV2VarBindList(message.result());
                final = false;
                break;
            case SnmpMsg::kFailure: *response->mutable_failure() = toV2Failure(message.failure()); break;
            case SnmpMsg::kNoResult: response->mutable_no_result(); break;
            case SnmpMsg::kRequestComplete: {
                auto* packets = response->mutable_request_complete()->mutable_packets();
                packets->mutable_sent()->set_value(message.request_complete().packets().sent());
                packets->mutable_received()->set_value(message.request_complete().packets().received());
                break;
            }
            default: known = false;
        }
    }
    if (known) {
        tell(m_replyTo, std::move(answer), self());
    } else {
        logUnhandled(this, currentMessage());
    }
    if (final) tell(self(), POISON_PILL, self());
}
