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

// How a binding's value is written:
// Typed     the value in its type's wrapper, strings of octets in hex
//           ("snmpString(4c:69)"), as the logs show them;
// Readable  the same, but a string of printable text shows as text, quoted
//           ("snmpString(\"Linux\")"), as snmpget shows it;
// Plain     the bare value, octets as they are.
enum class VarBindStyle { Typed, Readable, Plain };

// "[oid]" and, when the binding has a value, ": " and the value in the
// style; the stream's format flags are left as they were.
void printVarBind(std::ostream& stream, SnmpVarBind const& binding, VarBindStyle style);

// printVarBind in the Typed style.
std::ostream& operator<<(std::ostream& stream, SnmpVarBind const& binding);

// Whether the octets are text a person can read: printable ASCII and white
// space, with at most one NUL at the end (as agents often send).
bool isPrintableOctets(std::string const& octets);
