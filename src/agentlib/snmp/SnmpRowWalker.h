#pragma once
// Reads SNMP tables row by row for its parent (an SNMP session or a routed v2
// worker): one GET-BULK exchange after another with the process-wide SNMP
// worker until the requested columns are exhausted, each completed row sent
// to the parent as one `result`, then one `request_complete` or `failure`.
// Walks run one at a time in arrival order; `set_rate` paces the walker's own
// packets per second, with at most one request waiting for the next second.
//
// Three ways of reading a response: lexicographic (the default: each column's
// instances come back in increasing order), unordered (`ignore_lex_ordering`)
// and single-column (one column per request). In every mode a device whose
// answers repeat or go backwards cannot keep a walk going: repeated instances
// are dropped and a walk that stops advancing ends. Nor can one that keeps
// advancing, or answers with huge values, grow a walk without end: past
// SnmpService.max-walk-bytes of answers the walk ends with a failure.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/OidUtils.h"

class SnmpRowWalker : public Actor {
public:
    using Actor::receive;

    explicit SnmpRowWalker(ActorRef snmpWorker);
    static Props props(ActorRef snmpWorker);

    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const SnmpMsg& message) override;

    using Cells = std::deque<SnmpVarBind>;
    // Row index (the instance part after the column) -> its cells.
    using RowMap = std::map<SnmpVarBind, Cells, OidLess>;

private:
    struct QueuedWalk {
        int32_t messageId;
        int32_t snmpId;
        SnmpWalkRows walk;
    };
    struct ColumnCell {
        SnmpVarBind column;
        SnmpVarBind cell;
        int32_t order;
    };
    using ColumnCells = std::map<SnmpVarBind, std::vector<ColumnCell>, OidLess>;

    // The walk queue and its ends.
    void queueWalk(int id, const SnmpMsg& message);
    void startWalk();
    void finishWalk();
    void endWalk(MessagePtr last);
    void flushRows();
    void sendRow(const Cells& cells);
    // Ends the walk when `result` would take its answers past the byte bound.
    bool pastByteBound(const SnmpVarBindList& result);

    // Pacing.
    void sendPaced(MessagePtr request);
    void refill();

    // One response, by mode.
    void onResult(const SnmpVarBindList& result);
    void lexExchange(const SnmpVarBindList& result);
    void assignLexCells(const SnmpVarBindList& result, const OidSet& columns, int prefix, RowMap& exchange);
    bool acceptsCell(const SnmpVarBind& row, const SnmpVarBind& column, const OidSet& columns) const;
    void mergeRows(RowMap& exchange);
    void addUnreachedOids(OidSet& next) const;
    void unorderedExchange(const SnmpVarBindList& result);
    void singleColumnExchange(const SnmpVarBindList& result);
    // Drops the cells of `column` seen before in this walk and records the rest.
    void dropSeen(const SnmpVarBind& column, std::vector<ColumnCell>& cells);
    void commonStep(ColumnCells& columns);
    void nextSnmpAction(const OidSet& columns, const OidSet& next);

    OidSet timeFilteredColumns() const;
    int effectiveMaxRepetitions() const;
    bool isBelowWatermark(const SnmpVarBind& row) const;
    std::shared_ptr<Message> newAnswer() const;

    ActorRef m_snmpWorker;
    std::deque<QueuedWalk> m_walks;
    std::shared_ptr<Message> m_request;
    SnmpPacketStats m_packets;
    std::map<SnmpVarBind, SnmpVarBind, OidLess> m_progress;
    OidSet m_lastRequested;
    SnmpVarBind m_highWater;
    SnmpVarBind m_rowWatermark;
    RowMap m_rows;
    int32_t m_tokens = -1;
    int32_t m_rate = 0;
    MessagePtr m_deferred;
    bool m_refillScheduled = false;
    bool m_idle = true;
    int32_t m_maxRepetitions = 2;
    bool m_defaultIgnoreLexOrdering = false;
    // Column -> every instance OID it returned in this walk.
    std::map<SnmpVarBind, OidSet, OidLess> m_seen;
    bool m_singleColumnMode = false;
    int32_t m_cellCounter = 0;
    bool m_ignoreLexOrdering = false;
    ColumnCells m_columnCells;
    std::deque<SnmpVarBind> m_pendingColumns;
    // Bytes of the walk's answers so far, and rows sent to the parent.
    size_t m_bytes = 0;
    size_t m_rowsSent = 0;
};
