#include "agentlib/snmp/SnmpWalkStep.h"

#include "agentlib/net/OidUtils.h"

bool isInSubtree(const SnmpVarBind& root, const SnmpVarBind& binding) {
    if (binding.path_size() < root.path_size()) return false;
    for (int i = 0; i < root.path_size(); ++i) {
        if (binding.path(i) != root.path(i)) return false;
    }
    return true;
}

WalkStep takeWalkAnswer(const SnmpVarBind& root, SnmpVarBind& last, const SnmpVarBindList& answer,
                        SnmpVarBindList& found, size_t& bytes, size_t maxBytes) {
    if (answer.oids_size() == 0) return {WalkOutcome::Finished, -1};
    // Compared by path only, so the answer's own bindings stand for the
    // last one while it is read; its path is kept once, at the end.
    const SnmpVarBind* previous = &last;
    WalkStep step{WalkOutcome::Continue, -1};
    for (int i = 0; i < answer.oids_size(); ++i) {
        const SnmpVarBind& binding = answer.oids(i);
        if (!isInSubtree(root, binding)) {
            step = {WalkOutcome::Finished, i};
            break;
        }
        if (!oidLess(*previous, binding)) {
            step = {WalkOutcome::Stalled, i};
            break;
        }
        const size_t size = binding.ByteSizeLong();
        if (size > maxBytes || bytes > maxBytes - size) {
            step = {WalkOutcome::TooLarge, i};
            break;
        }
        bytes += size;
        *found.add_oids() = binding;
        previous = &binding;
    }
    if (previous != &last) *last.mutable_path() = previous->path();
    return step;
}
