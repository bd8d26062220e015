#include "agentlib/snmp/SnmpWalker.h"

#include "agentlib/core/Log.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/snmp/SnmpApi.h"
#include "agentlib/snmp/SnmpWalkBound.h"
#include "agentlib/snmp/SnmpWalkStep.h"

SnmpWalker::SnmpWalker(ActorRef worker, const SnmpSettings& settings)
    : m_worker(std::move(worker)),
      m_settings(settings),
      m_request(newMessage(Message::kInternalId)),
      m_response(newMessage(Message::kInternalId)) {}

Props SnmpWalker::props(ActorRef worker, const SnmpSettings& settings) {
    return Props([worker, settings]() -> Actor* { return new SnmpWalker(worker, settings); });
}

std::function<bool(const SnmpVarBind&)> SnmpWalker::isOidDescendant(const SnmpVarBind& root) {
    return [root](const SnmpVarBind& binding) { return isInSubtree(root, binding); };
}

void SnmpWalker::receive(int id, const SnmpMsg& message) {
    switch (message.msg_case()) {
        case SnmpMsg::kWalk: start(id, message); return;
        case SnmpMsg::kResult: onResult(message.result()); return;
        case SnmpMsg::kNoResult:
            // A device at the end of its MIB ends the walk; one that stopped
            // answering leaves it incomplete, which the answer must say.
            if (isSnmpTimeout(*currentMessage()) && m_response->v1().snmp().has_result()) {
                fail("Timed out after " + std::to_string(m_response->v1().snmp().result().oids_size()) +
                         " bindings; the walk is incomplete",
                     SnmpFailure::TIMEOUT);
                return;
            }
            finish(m_response);
            return;
        case SnmpMsg::kFailure: finish(currentMessage()); return;
        default: unhandled();
    }
}

void SnmpWalker::start(int id, const SnmpMsg& message) {
    const SnmpWalk& walk = message.walk();
    m_last = walk.oid();
    m_last.clear_value();
    m_root = m_last;
    m_bytes = 0;

    m_response = newMessage(id);
    SnmpMsg* response = m_response->protocol.mutable_v1()->mutable_snmp();
    response->set_id(message.id());
    response->mutable_no_result();

    m_request = newMessage(id);
    SnmpMsg* snmp = m_request->protocol.mutable_v1()->mutable_snmp();
    snmp->set_id(message.id());
    SnmpRequest* request = snmp->mutable_request();
    request->set_typ(SnmpRequest::GET_BULK);
    *request->mutable_target() = walk.target();
    *request->add_oids() = m_last;
    request->set_maxrepetitions(m_settings.maxrepetitions());
    if (walk.has_indexing()) request->set_indexing(walk.indexing());
    if (m_settings.has_useratelimiting() && m_settings.useratelimiting()) {
        // The session's rate limit covers its walks' requests too.
        auto settings = newMessage(id);
        SnmpMsg* body = settings->protocol.mutable_v1()->mutable_snmp();
        body->set_id(message.id());
        *body->mutable_settings() = m_settings;
        tell(m_worker, std::move(settings), self());
    }
    sendRequest();
}

void SnmpWalker::onResult(const SnmpVarBindList& result) {
    SnmpMsg* response = m_response->protocol.mutable_v1()->mutable_snmp();
    const size_t limit = maxWalkBytes();
    const SnmpVarBind before = m_last;
    SnmpVarBindList found;
    const WalkStep step = takeWalkAnswer(m_root, m_last, result, found, m_bytes, limit);
    if (found.oids_size() > 0) {
        // The first binding switches the answer from no_result to result.
        SnmpVarBindList* kept = response->mutable_result();
        for (SnmpVarBind& binding : *found.mutable_oids()) *kept->add_oids() = std::move(binding);
    }
    switch (step.outcome) {
        case WalkOutcome::Continue: break;
        case WalkOutcome::Finished: finish(m_response); return;
        case WalkOutcome::Stalled:
            if (logLevel() >= 4) {
                log(4, "SNMP walk ends at a binding that does not advance: [" + oidToString(result.oids(step.stoppedAt)) +
                           "] after [" + oidToString(step.stoppedAt > 0 ? result.oids(step.stoppedAt - 1) : before) + "]");
            }
            finish(m_response);
            return;
        case WalkOutcome::TooLarge:
            if (logLevel() >= 4) {
                log(4, "SNMP walk of [" + oidToString(m_root) + "] stopped after " + std::to_string(m_bytes) +
                           " bytes (SnmpService.max-walk-bytes " + std::to_string(limit) + ")");
            }
            fail(walkBoundText(response->has_result() ? static_cast<size_t>(response->result().oids_size()) : 0,
                               "bindings", limit),
                 SnmpFailure::OTHER);
            return;
    }
    SnmpRequest* request = m_request->protocol.mutable_v1()->mutable_snmp()->mutable_request();
    request->clear_oids();
    *request->add_oids() = m_last;
    sendRequest();
}

void SnmpWalker::fail(const std::string& text, SnmpFailure::Type type) {
    auto failure = newMessage(m_response->id);
    SnmpMsg* snmp = failure->protocol.mutable_v1()->mutable_snmp();
    snmp->set_id(m_response->v1().snmp().id());
    SnmpFailure* body = snmp->mutable_failure();
    body->set_value(text);
    body->mutable_packets()->set_sent(0);
    body->mutable_packets()->set_received(0);
    body->set_log(false);
    body->set_typ(type);
    finish(std::move(failure));
}

void SnmpWalker::sendRequest() { tell(m_worker, copyMessage(*m_request), self()); }

void SnmpWalker::finish(MessagePtr answer) {
    tell(parent(), std::move(answer), self());
    tell(self(), POISON_PILL, self());
}
