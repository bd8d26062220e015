// The agent as the switch between the cloud link and the session actors:
// registration of session ids, routing in both directions, the suspend
// queue and the reset of sessions at a new association.

#include <ctime>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/Agent.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

namespace {

std::string payloadText(const Message& message, int32_t width) {
    return shortDebugString(message.protocol, width);
}

}  // namespace

std::shared_ptr<Message> Agent::logMessage(int level, const std::string& text) {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    LogMessage* log = message->protocol.mutable_v1()->mutable_gate()->mutable_log_message();
    log->set_level(level);
    log->set_message(nameOf(self()) + " " + text);
    return message;
}

void Agent::unhandled() {
    // The cell's own references: every cloud record passes here, and a
    // copy of each would cost two atomic operations.
    const MessagePtr& message = cell()->currentMessage();
    const ActorRef& from = cell()->sender();
    if (message->id == Message::kSystemId || message->id == Message::kInternalId) {
        // Internal messages never travel the link.
        Actor::unhandled();
        return;
    }
    if (from && from == m_webSocketActor) {
        traceMessage("cloud -> ", *message);
        m_lastCloudReceived = now();
        routeFromCloud(message);
        handlePong(*message, nullptr);
        return;
    }
    if (m_connected == 0) {
        // No link: the reply waits for the next one, in order. It is not
        // acknowledged meanwhile, so a producer with a window stops reading
        // its device and nothing is read that cannot be kept.
        auto owner = m_sessions.find(message->id);
        if (owner != m_sessions.end() && owner->second == from) {
            traceMessage("cloud <- ", *message);
            holdForCloud(message);
        }
        return;
    }
    if (validSessionSender(message->id, from)) {
        sendToCloud(message);
    } else if (logLevel() >= 7) {
        log(7, "old session actor " + nameOf(from) + " message id " + std::to_string(message->id) + " " +
                   payloadText(*message, 80) + " will be dropped!");
    }
}

void Agent::routeFromCloud(const MessagePtr& message) {
    if (!m_heldRequests.empty() || m_association->full()) {
        // The cloud reads what we send slower than it asks: its requests
        // wait here, so that answers without a window of their own do not
        // pile up. The mark is set before looking again, so that room made
        // meanwhile is never missed.
        m_heldRequests.push_back(message);
        m_association->markWaitingForRoom();
        if (!m_association->full()) releaseHeldRequests();
        return;
    }
    routeToSession(message->id, message);
}

void Agent::releaseHeldRequests() {
    while (!m_heldRequests.empty()) {
        if (m_association->full()) {
            m_association->markWaitingForRoom();
            if (m_association->full()) return;
        }
        MessagePtr next = std::move(m_heldRequests.front());
        m_heldRequests.pop_front();
        routeToSession(next->id, next);
    }
}

void Agent::routeToSession(int32_t id, const MessagePtr& message) {
    auto found = m_sessions.find(id);
    if (found != m_sessions.end()) {
        tell(found->second, message, self());
        return;
    }
    if (logLevel() >= 7) {
        log(7, "Message received for unknown session " + std::to_string(id) + " " + payloadText(*message, 80));
    }
}

bool Agent::validSessionSender(int32_t id, const ActorRef& actor) {
    auto found = m_sessions.find(id);
    if (found == m_sessions.end()) return false;
    if (found->second == actor) return true;
    log(3, "validSessionSender: invalid from! " + std::to_string(id) + " from: " + nameOf(actor) +
               " registered: " + nameOf(found->second));
    return false;
}

void Agent::addSession(int32_t id, const ActorRef& actor) {
    if (!actor) return;
    auto registered = m_sessions.find(id);
    if (registered != m_sessions.end()) {
        // The cloud can repeat an id (or pick one a local session holds):
        // the newcomer goes, the session that holds the id stays.
        log(3, "addSession id " + std::to_string(id) + " (" + pathOf(actor) + ") replacing existing connection (" +
                   pathOf(registered->second) + ") refused");
        tell(actor, POISON_PILL, self());
        return;
    }
    if (logLevel() >= 7) log(7, "addSession(" + std::to_string(id) + "," + pathOf(actor) + ")");
    ACTOR_ASSERT(m_actors->find(actor) == m_actors->end());
    if (m_halfClosed.erase(id) != 0) {
        tell(actor, POISON_PILL, self());
        return;
    }
    watch(actor);
    m_sessions.emplace(id, actor);
    m_actors->emplace(actor, id);
}

void Agent::forgetSession(int32_t id, const ActorRef& actor) {
    if (logLevel() >= 7) log(7, "forgetSession(" + std::to_string(id) + "," + pathOf(actor) + ")");
    if (validSessionSender(id, actor)) {
        m_sessions.erase(id);
        m_actors->erase(actor);
    } else {
        log(3, "forgetSession(" + std::to_string(id) + "," + pathOf(actor) + ") ignored");
    }
}

void Agent::sessionEnded(int32_t id, const ActorRef& actor) {
    if (m_connected != 0) {
        auto closed = newMessage(0);
        closed->ctx.mutable_gate_session()->set_id(0);
        closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(id);
        sendToCloud(closed);
    }
    forgetSession(id, actor);
}

void Agent::cloudClosedSession(int32_t id) {
    auto found = m_sessions.find(id);
    if (found != m_sessions.end()) {
        tell(found->second, POISON_PILL, self());
        return;
    }
    m_halfClosed.insert(id);
    auto forget = std::make_shared<MsgHelper>(AgentProtobuf::FORGET_HALF_CLOSED);
    forget->agent().set_session(id);
    tellAfter(self(), forget, config().getInt("Agent.keep-half-closed-duration"), self());
}

void Agent::forgetHalfClosed(int32_t id) {
    if (m_halfClosed.count(id) != 0 && logLevel() >= 7) {
        log(7, "Session closed by cloud but not created by agent " + std::to_string(id));
    }
    m_halfClosed.erase(id);
}

void Agent::traceMessage(std::string_view prefix, const Message& message) {
    if (logLevel() < 7) return;
    const int32_t width = getConfigIntOr("debug.serialization-width", 120);
    log(7, std::string(prefix) + std::to_string(message.id) + " " + payloadText(message, width));
}

void Agent::sendToCloud(const MessagePtr& message) {
    traceMessage("cloud <- ", *message);
    if (m_suspended) {
        holdForCloud(message);
        return;
    }
    m_lastCloudSent = now();
    tell(m_webSocketActor, message, self());
}

void Agent::holdForCloud(const MessagePtr& message) {
    const int32_t limit = config().getInt("Agent.max-suspend-queue");
    if (logLevel() >= 7) {
        log(7, "suspend " + std::to_string(m_suspendQueue.size()) + " " + std::to_string(limit));
    }
    if (static_cast<uint64_t>(m_suspendQueue.size()) >= static_cast<uint64_t>(static_cast<int64_t>(limit))) {
        exitProcess("suspend queue limit reached", 1);
    }
    m_suspendQueue.push_back(message);
    m_suspendBytes += message->protocol.ByteSizeLong();
    m_association->setHeldBytes(m_suspendBytes);
}

void Agent::flushSuspendQueue() {
    while (!m_suspendQueue.empty()) {
        tell(m_webSocketActor, m_suspendQueue.front(), self());
        m_suspendQueue.pop_front();
    }
    m_suspendBytes = 0;
    m_association->setHeldBytes(0);
}

void Agent::dropSuspendQueue() {
    // The cloud starts afresh and cannot take what the old association's
    // sessions said: count it per session, so that no stream ends silently.
    std::map<int32_t, uint64_t> lost;
    for (const MessagePtr& message : m_suspendQueue) {
        if (message->id != 0) lost[message->id] += message->protocol.ByteSizeLong();
    }
    m_suspendQueue.clear();
    m_suspendBytes = 0;
    m_association->setHeldBytes(0);
    for (const auto& [id, bytes] : lost) {
        log(3, "session " + std::to_string(id) + " closed: " + std::to_string(bytes) +
                   " bytes of replies held for the cloud were lost with the association");
        if (id > 0) m_lostReplySessions.insert(id);
    }
    if (!m_heldRequests.empty() && logLevel() >= 6) {
        log(6, "dropping " + std::to_string(m_heldRequests.size()) +
                   " cloud requests of the previous association that waited for room");
    }
    m_heldRequests.clear();
}

void Agent::closeSessionsWithLostReplies() {
    for (int32_t id : m_lostReplySessions) {
        auto closed = newMessage(0);
        closed->ctx.mutable_gate_session()->set_id(0);
        closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(id);
        sendToCloud(closed);
    }
    m_lostReplySessions.clear();
}

void Agent::resetSessions() {
    // Actors of an association before the last one may still be ending when
    // the cloud starts yet another: they stay old, the process goes on.
    m_oldActors->merge(*m_actors);
    m_actors->clear();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->first > 0) {
            tell(it->second, POISON_PILL, self());
            it = m_sessions.erase(it);
            continue;
        }
        m_actors->emplace(it->second, it->first);
        m_oldActors->erase(it->second);
        ++it;
    }
    requestShutdownChildren();
}

void Agent::checkOldActors(bool exit) {
    if (m_oldActors->empty()) return;
    std::string text = "stale actors (" + std::to_string(m_oldActors->size()) + "):";
    int shown = 0;
    for (const auto& [actor, id] : *m_oldActors) {
        if (shown++ == 5) break;
        text += " " + nameOf(actor);
    }
    log(4, text);
    if (exit) exitProcess("old session actors failed to terminate", 1);
}
