#pragma once
// What a subtree walk does with one answer of the device, apart from the
// actor that asks: the device chooses every OID of it, so this is where a
// walk meets whatever a device sends.

#include <cstddef>

#include "agent/v1/snmp.pb.h"

// True when `binding`'s path starts with `root`'s (the root itself too).
bool isInSubtree(const SnmpVarBind& root, const SnmpVarBind& binding);

enum class WalkOutcome {
    // Every binding was kept: ask on from `last`.
    Continue,
    // The answer was empty or left the subtree: the walk is complete.
    Finished,
    // A binding did not come after the one before it.
    Stalled,
    // A binding would take the kept bindings past the byte bound.
    TooLarge,
};

struct WalkStep {
    WalkOutcome outcome;
    // The answer's binding that ended the step; -1 for Continue.
    int stoppedAt;
};

// Appends to `found` the bindings of `answer` in order while each lies in
// the subtree of `root`, comes after the one before it (the first after
// `last`) and keeps the serialized size of what was found within
// `maxBytes`, counted in `bytes`. `last` then has the path of the last
// binding kept.
WalkStep takeWalkAnswer(const SnmpVarBind& root, SnmpVarBind& last, const SnmpVarBindList& answer,
                        SnmpVarBindList& found, size_t& bytes, size_t maxBytes);
