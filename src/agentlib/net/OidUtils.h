#pragma once
// Ordering, slicing and text forms of OIDs held as the `path` of an
// SnmpVarBind (signed 64-bit components). Everything here but the printer
// ignores the binding's value. Here below the service subsystems, since the
// SNMP service and the diagnostic shell both read and print OIDs.

#include <iosfwd>
#include <set>
#include <string>

#include "agent/v1/snmp.pb.h"

// Lexicographic by component as signed numbers; a proper prefix sorts first.
bool oidLess(SnmpVarBind const& a, SnmpVarBind const& b);
bool oidEqual(SnmpVarBind const& a, SnmpVarBind const& b);

struct OidLess {
    bool operator()(SnmpVarBind const& a, SnmpVarBind const& b) const { return oidLess(a, b); }
};
// Bindings keyed by path alone: same path with another value is the same element.
using OidSet = std::set<SnmpVarBind, OidLess>;

bool oidSetEqual(OidSet const& a, OidSet const& b);
// Signed decimal components joined by "."; "" for an empty path.
std::string oidToString(SnmpVarBind const& oid);
// Appends the dotted text's components (std::stoull rules, bits kept as
// signed). A component that does not convert is named on standard output and
// its exception propagates; components before it stay appended.
void parseOid(std::string const& text, SnmpVarBind* out);
// The first min(n, size) components; n <= 0 gives an empty path.
SnmpVarBind oidPrefix(SnmpVarBind const& oid, int n);
// The components from index `from` on; from >= size gives an empty path.
SnmpVarBind oidSuffix(SnmpVarBind const& oid, int from);
SnmpVarBind oidConcat(SnmpVarBind const& base, SnmpVarBind const& tail);

// While true the printer writes plain values instead of typed wrappers; the
// diagnostic shell sets it for one command's answer.
extern bool g_asciiOutput;

// "[oid]" and, when the binding has a value, ": " and the value; the stream's
// format flags are left as they were.
std::ostream& operator<<(std::ostream& stream, SnmpVarBind const& binding);
