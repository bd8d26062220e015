// What the table walker does with one response: which bindings belong to
// which column and row, when a row is complete, what the next request asks
// for, and when the walk ends.

#include <algorithm>

#include "agentlib/core/Assert.h"
#include "agentlib/core/Log.h"
#include "agentlib/snmp/SnmpRowWalker.h"

namespace {

SnmpVarBind bare(const SnmpVarBind& binding) {
    SnmpVarBind oid;
    *oid.mutable_path() = binding.path();
    return oid;
}

void debug(const char* text) {
    if (logLevel() >= 7) log(7, text);
}

}  // namespace

OidSet SnmpRowWalker::timeFilteredColumns() const {
    const SnmpWalkRows& walk = m_walks.front().walk;
    OidSet columns;
    for (const SnmpVarBind& oid : walk.oids()) {
        if (walk.time_filtered() && oid.path_size() > 0) {
            columns.insert(oidPrefix(oid, oid.path_size() - 1));
        } else {
            columns.insert(bare(oid));
        }
    }
    return columns;
}

int SnmpRowWalker::effectiveMaxRepetitions() const {
    const SnmpWalkRows& walk = m_walks.front().walk;
    if (walk.target().has_community() && walk.target().community().version() == SnmpTarget::SNMP_VER_1) return 1;
    int repetitions = walk.has_max_repetitions() ? walk.max_repetitions() : m_maxRepetitions;
    return std::max(repetitions, 1);
}

bool SnmpRowWalker::isBelowWatermark(const SnmpVarBind& row) const {
    return m_rowWatermark.path_size() > 0 && oidLess(row, m_rowWatermark);
}

void SnmpRowWalker::onResult(const SnmpVarBindList& result) {
    if (m_singleColumnMode) {
        singleColumnExchange(result);
    } else if (m_ignoreLexOrdering) {
        unorderedExchange(result);
    } else {
        lexExchange(result);
    }
}

// ---- lexicographic ----

void SnmpRowWalker::lexExchange(const SnmpVarBindList& result) {
    const OidSet columns = timeFilteredColumns();
    ACTOR_ASSERT(!columns.empty());
    const int prefix = columns.begin()->path_size();

    OidSet before;
    for (const auto& [column, row] : m_progress) before.insert(oidConcat(column, row));

    RowMap exchange;
    assignLexCells(result, columns, prefix, exchange);

    OidSet next;
    for (const auto& [column, row] : m_progress) {
        SnmpVarBind full = oidConcat(column, row);
        if (before.count(full) == 0) next.insert(std::move(full));
    }
    if (result.oids_size() > 0) {
        const SnmpVarBind* greatest = &result.oids(0);
        for (const SnmpVarBind& binding : result.oids()) {
            if (oidLess(*greatest, binding)) greatest = &binding;
        }
        if (oidLess(m_highWater, *greatest)) m_highWater = bare(*greatest);
    }
    addUnreachedOids(next);
    nextSnmpAction(columns, next);

    const size_t complete = static_cast<size_t>(m_walks.front().walk.oids_size());
    for (auto& [row, cells] : exchange) {
        if (cells.size() == complete) {
            sendRow(cells);
            cells.clear();
        }
    }
    mergeRows(exchange);
    if (!exchange.empty()) m_rowWatermark = exchange.begin()->first;
}

bool SnmpRowWalker::acceptsCell(const SnmpVarBind& row, const SnmpVarBind& column, const OidSet& columns) const {
    if (columns.count(column) == 0) return false;
    auto progress = m_progress.find(column);
    return progress == m_progress.end() || oidLess(progress->second, row);
}

void SnmpRowWalker::assignLexCells(const SnmpVarBindList& result, const OidSet& columns, int prefix,
                                   RowMap& exchange) {
    for (const SnmpVarBind& binding : result.oids()) {
        SnmpVarBind column = oidPrefix(binding, prefix);
        SnmpVarBind row = oidSuffix(binding, prefix);
        if (!acceptsCell(row, column, columns)) continue;
        m_progress[column] = row;
        exchange[std::move(row)].push_front(binding);
    }
}

void SnmpRowWalker::addUnreachedOids(OidSet& next) const {
    for (const SnmpVarBind& requested : m_lastRequested) {
        if (oidLess(m_highWater, requested)) next.insert(requested);
    }
}

void SnmpRowWalker::mergeRows(RowMap& exchange) {
    const size_t complete = static_cast<size_t>(m_walks.front().walk.oids_size());
    for (auto& [row, cells] : exchange) {
        if (cells.empty()) continue;
        auto found = m_rows.find(row);
        if (found == m_rows.end()) {
            m_rows.emplace(row, std::move(cells));
            continue;
        }
        Cells& kept = found->second;
        for (SnmpVarBind& cell : cells) kept.push_back(std::move(cell));
        if (kept.size() == complete || isBelowWatermark(row)) {
            sendRow(kept);
            kept.clear();
        }
    }
}

// ---- unordered and single-column ----

void SnmpRowWalker::dropSeen(const SnmpVarBind& column, std::vector<ColumnCell>& cells) {
    auto found = m_seen.find(column);
    const bool first = found == m_seen.end();
    OidSet& seen = first ? m_seen[column] : found->second;
    std::vector<ColumnCell> kept;
    kept.reserve(cells.size());
    for (ColumnCell& cell : cells) {
        if (seen.insert(bare(cell.cell)).second) kept.push_back(std::move(cell));
    }
    if (first && m_ignoreLexOrdering && !m_singleColumnMode) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const ColumnCell& a, const ColumnCell& b) { return oidLess(b.cell, a.cell); });
    }
    cells = std::move(kept);
}

void SnmpRowWalker::unorderedExchange(const SnmpVarBindList& result) {
    const OidSet columns = timeFilteredColumns();
    const int prefix = columns.begin()->path_size();
    const int requested = std::max<int>(static_cast<int>(m_lastRequested.size()), 1);

    // Each column's cells newest first, as they arrived.
    ColumnCells byColumn;
    for (int i = result.oids_size() - 1; i >= 0; --i) {
        const SnmpVarBind& binding = result.oids(i);
        SnmpVarBind column = oidPrefix(binding, prefix);
        if (columns.count(column) == 0) continue;
        byColumn[column].push_back(ColumnCell{column, binding, i / requested});
    }
    for (auto& [column, cells] : byColumn) dropSeen(column, cells);
    commonStep(byColumn);
}

void SnmpRowWalker::singleColumnExchange(const SnmpVarBindList& result) {
    const OidSet columns = timeFilteredColumns();
    const int prefix = columns.begin()->path_size();
    const SnmpVarBind current = oidPrefix(m_pendingColumns.front(), prefix);
    std::vector<ColumnCell> cells;
    for (const SnmpVarBind& binding : result.oids()) {
        if (oidEqual(current, oidPrefix(binding, prefix))) cells.push_back(ColumnCell{current, binding, m_cellCounter});
        ++m_cellCounter;
    }
    dropSeen(current, cells);
    auto& kept = m_columnCells[current];
    for (ColumnCell& cell : cells) kept.push_back(std::move(cell));

    m_pendingColumns.pop_front();
    if (!m_pendingColumns.empty()) {
        auto request = copyMessage(*m_request);
        SnmpRequest* next = request->protocol.mutable_v1()->mutable_snmp()->mutable_request();
        next->clear_oids();
        *next->add_oids() = m_pendingColumns.front();
        sendPaced(std::move(request));
        return;
    }
    ColumnCells pass;
    pass.swap(m_columnCells);
    m_pendingColumns.clear();
    m_cellCounter = 0;
    commonStep(pass);
}

void SnmpRowWalker::commonStep(ColumnCells& byColumn) {
    const size_t repetitions = static_cast<size_t>(effectiveMaxRepetitions());
    const int prefix = timeFilteredColumns().begin()->path_size();
    OidSet continuations;
    for (auto& [column, cells] : byColumn) {
        if (cells.size() == repetitions) {
            const ColumnCell* last = &cells.front();
            for (const ColumnCell& cell : cells) {
                if (cell.order > last->order) last = &cell;
            }
            continuations.insert(bare(last->cell));
        }
        for (const ColumnCell& cell : cells) m_rows[oidSuffix(cell.cell, prefix)].push_front(cell.cell);
    }
    if (m_rows.size() > repetitions) {
        std::vector<RowMap::iterator> rows;
        rows.reserve(m_rows.size());
        for (auto it = m_rows.begin(); it != m_rows.end(); ++it) rows.push_back(it);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a->second.size() > b->second.size(); });
        for (size_t i = 0; i < repetitions; ++i) {
            sendRow(rows[i]->second);
            m_rows.erase(rows[i]);
        }
    } else {
        for (const auto& [row, cells] : m_rows) sendRow(cells);
        m_rows.clear();
    }
    nextSnmpAction(timeFilteredColumns(), continuations);
}

// ---- the decision ----

void SnmpRowWalker::nextSnmpAction(const OidSet& columns, const OidSet& next) {
    if (!next.empty() && !oidSetEqual(next, m_lastRequested)) {
        auto request = copyMessage(*m_request);
        SnmpRequest* continued = request->protocol.mutable_v1()->mutable_snmp()->mutable_request();
        continued->clear_oids();
        if (m_singleColumnMode) {
            m_pendingColumns.insert(m_pendingColumns.end(), next.begin(), next.end());
            *continued->add_oids() = m_pendingColumns.front();
        } else {
            for (const SnmpVarBind& oid : next) *continued->add_oids() = oid;
        }
        sendPaced(std::move(request));
    } else {
        const SnmpWalkRows& walk = m_walks.front().walk;
        auto last = newAnswer();
        SnmpMsg* snmp = last->protocol.mutable_v1()->mutable_snmp();
        if (walk.has_expectdata() && walk.expectdata()) {
            debug("nextSnmpAction: got an empty response and expected data");
        } else if (m_packets.sent() != 1) {
            debug("nextSnmpAction: got an empty response and sent more than one packet");
        } else {
            debug("nextSnmpAction: got an empty response, didn't expect data, and only sent one packet");
            SnmpFailure* failure = snmp->mutable_failure();
            failure->set_value("Table Not Implemented.");
            *failure->mutable_packets() = m_packets;
            failure->set_log(false);
        }
        if (!snmp->has_failure()) {
            SnmpRequestComplete* complete = snmp->mutable_request_complete();
            for (const SnmpVarBind& column : columns) *complete->add_oids() = column;
            *complete->mutable_packets() = m_packets;
        }
        // Handled after the rest of this response: its rows go out first.
        tell(self(), std::move(last), self());
    }
    m_lastRequested = next;
}
