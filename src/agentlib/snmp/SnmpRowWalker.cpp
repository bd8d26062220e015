// The table walker as an actor: its walk queue, the answers to its parent
// and the pacing of its requests. What one response does is in
// SnmpRowWalkerResponses.cpp.

#include "agentlib/snmp/SnmpRowWalker.h"

#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/snmp/SnmpWalkBound.h"

SnmpRowWalker::SnmpRowWalker(ActorRef snmpWorker)
    : m_snmpWorker(std::move(snmpWorker)), m_request(newMessage(Message::kInternalId)) {}

Props SnmpRowWalker::props(ActorRef snmpWorker) {
    return Props([snmpWorker]() -> Actor* { return new SnmpRowWalker(snmpWorker); });
}

void SnmpRowWalker::receive(int id, const SnmpMsg& message) {
    const auto kind = message.msg_case();
    if (m_walks.empty() && (kind == SnmpMsg::kResult || kind == SnmpMsg::kNoResult ||
                            kind == SnmpMsg::kFailure || kind == SnmpMsg::kRequestComplete)) {
        // No walk to end or feed: a late or stray answer.
        if (logLevel() >= 6) {
            log(6, "Received SNMP result with no outstanding requests: " + shortDebugString(message, 0));
        }
        return;
    }
    switch (kind) {
        case SnmpMsg::kWalkRows: queueWalk(id, message); return;
        case SnmpMsg::kSetRate:
            m_rate = message.set_rate().has_rate() ? static_cast<int32_t>(message.set_rate().rate()) : 0;
            refill();
            return;
        case SnmpMsg::kSettings:
            m_request->protocol.mutable_v1()->mutable_snmp()->mutable_request()->set_maxrepetitions(
                message.settings().maxrepetitions());
            m_maxRepetitions = message.settings().maxrepetitions();
            m_defaultIgnoreLexOrdering = message.settings().ignorelexordering();
            // The worker's per-address limit covers the walker's requests
            // when its session asked for it.
            tell(m_snmpWorker, currentMessage(), self());
            return;
        case SnmpMsg::kResult:
            m_packets.set_received(m_packets.received() + 1);
            if (pastByteBound(message.result())) return;
            onResult(message.result());
            return;
        case SnmpMsg::kFailure:
        case SnmpMsg::kRequestComplete: endWalk(currentMessage()); return;
        case SnmpMsg::kNoResult: {
            auto timedOut = newAnswer();
            SnmpFailure* failure = timedOut->protocol.mutable_v1()->mutable_snmp()->mutable_failure();
            failure->set_value("Timed out.");
            *failure->mutable_packets() = m_packets;
            failure->set_log(false);
            failure->set_typ(SnmpFailure::TIMEOUT);
            endWalk(std::move(timedOut));
            return;
        }
        default: throw ActorAbortException("Unexpected RowWalker message");
    }
}

void SnmpRowWalker::queueWalk(int id, const SnmpMsg& message) {
    if (message.walk_rows().oids_size() == 0) {
        if (logLevel() >= 7) log(7, "WalkRows: called with no OIDs");
        tell(sender(), makeSnmpFailure(id, message, "No OIDs"), self());
        return;
    }
    m_walks.push_back(QueuedWalk{id, message.id(), message.walk_rows()});
    if (m_walks.size() == 1) startWalk();
}

void SnmpRowWalker::startWalk() {
    const QueuedWalk& front = m_walks.front();
    const SnmpWalkRows& walk = front.walk;
    m_request = newMessage(front.messageId);
    SnmpMsg* snmp = m_request->protocol.mutable_v1()->mutable_snmp();
    snmp->set_id(front.snmpId);
    SnmpRequest* request = snmp->mutable_request();
    request->set_typ(SnmpRequest::GET_BULK);
    request->set_maxrepetitions(m_maxRepetitions);
    *request->mutable_target() = walk.target();
    if (walk.has_indexing()) request->set_indexing(walk.indexing());
    if (walk.has_max_repetitions()) request->set_maxrepetitions(walk.max_repetitions());
    if (walk.has_num_retries()) request->set_num_retries(walk.num_retries());
    if (walk.has_request_timeout()) *request->mutable_request_timeout() = walk.request_timeout();

    m_ignoreLexOrdering = walk.has_ignore_lex_ordering() ? walk.ignore_lex_ordering() : m_defaultIgnoreLexOrdering;
    if (walk.has_single_column_mode()) m_singleColumnMode = walk.single_column_mode();
    m_packets.set_sent(0);
    m_packets.set_received(0);

    m_progress.clear();
    m_lastRequested.clear();
    m_rows.clear();
    m_seen.clear();
    m_columnCells.clear();
    m_pendingColumns.clear();
    m_highWater.clear_path();
    m_rowWatermark.clear_path();
    m_cellCounter = 0;
    m_bytes = 0;
    m_rowsSent = 0;
    m_lastRequested.insert(walk.oids().begin(), walk.oids().end());
    if (m_singleColumnMode) m_pendingColumns.assign(walk.oids().begin(), walk.oids().end());

    if (m_idle) {
        m_idle = false;
        refill();
    }
    auto first = copyMessage(*m_request);
    SnmpRequest* firstRequest = first->protocol.mutable_v1()->mutable_snmp()->mutable_request();
    if (m_singleColumnMode) {
        *firstRequest->add_oids() = m_pendingColumns.front();
    } else {
        *firstRequest->mutable_oids() = walk.oids();
    }
    sendPaced(std::move(first));
}

void SnmpRowWalker::endWalk(MessagePtr last) {
    flushRows();
    tell(parent(), std::move(last), self());
    finishWalk();
}

void SnmpRowWalker::finishWalk() {
    m_walks.pop_front();
    if (!m_walks.empty()) {
        startWalk();
    } else {
        m_idle = true;
    }
}

void SnmpRowWalker::flushRows() {
    for (const auto& [row, cells] : m_rows) sendRow(cells);
    // Sent rows are of no further use; an idle walker keeps no table.
    m_rows.clear();
    m_seen.clear();
}

std::shared_ptr<Message> SnmpRowWalker::newAnswer() const {
    const QueuedWalk& front = m_walks.front();
    return makeSnmpMsg(front.messageId, front.snmpId);
}

bool SnmpRowWalker::pastByteBound(const SnmpVarBindList& result) {
    const size_t limit = maxWalkBytes();
    const size_t bytes = result.ByteSizeLong();
    if (m_bytes + bytes <= limit) {
        m_bytes += bytes;
        return false;
    }
    // The answer that would cross the bound is not taken; the rows found
    // before it go out, then the failure that says why the walk ended.
    flushRows();
    if (logLevel() >= 4) {
        log(4, "SNMP table walk stopped after " + std::to_string(m_rowsSent) + " rows and " + std::to_string(m_bytes) +
                   " bytes (SnmpService.max-walk-bytes " + std::to_string(limit) + ")");
    }
    auto failed = newAnswer();
    SnmpFailure* failure = failed->protocol.mutable_v1()->mutable_snmp()->mutable_failure();
    failure->set_value(walkBoundText(m_rowsSent, "rows", limit));
    *failure->mutable_packets() = m_packets;
    failure->set_log(false);
    failure->set_typ(SnmpFailure::OTHER);
    endWalk(std::move(failed));
    return true;
}

void SnmpRowWalker::sendRow(const Cells& cells) {
    if (cells.empty()) return;
    ++m_rowsSent;
    auto row = newAnswer();
    auto* oids = row->protocol.mutable_v1()->mutable_snmp()->mutable_result()->mutable_oids();
    oids->Reserve(static_cast<int>(cells.size()));
    for (const SnmpVarBind& cell : cells) *oids->Add() = cell;
    tell(parent(), std::move(row), self());
}

void SnmpRowWalker::sendPaced(MessagePtr request) {
    if (m_tokens == 0) {
        ACTOR_ASSERT(!m_deferred);
        m_deferred = std::move(request);
        return;
    }
    tell(m_snmpWorker, std::move(request), self());
    m_packets.set_sent(m_packets.sent() + 1);
    if (m_tokens > 0) --m_tokens;
}

void SnmpRowWalker::refill() {
    m_tokens = m_rate > 0 ? m_rate : -1;
    if (m_deferred) sendPaced(std::exchange(m_deferred, nullptr));
    if (!m_refillScheduled && m_rate > 0) {
        tellAfter(self(), NamedTimers::refill(), 1000, self());
        m_refillScheduled = true;
    }
}

void SnmpRowWalker::receiveSingleton(std::shared_ptr<Message const> const& message) {
    ACTOR_ASSERT(message == NamedTimers::refill());
    m_refillScheduled = false;
    if (!m_idle) refill();
}
