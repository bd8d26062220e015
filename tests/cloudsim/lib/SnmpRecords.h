#pragma once
// The cloud's side of the collector's SNMP service: the records a cloud
// sends to open an SNMP session and ask for requests and walks, the test of
// an answer, and the text of a var bind as the test cloud prints it.

#include <cstdint>
#include <functional>
#include <string>

#include "agentlib/actor/Message.h"

namespace cloudsim {

// The fixed endpoint of the collector's SNMP service.
constexpr int32_t kSnmpEndpoint = -3;

// create_session on the SNMP service's endpoint: the collector answers with
// `connected` under `session`.
MessagePtr snmpCreateSession(int32_t session);
// An SnmpMsg record of `session` whose SnmpMsg id is `requestId`.
MessagePtr snmpRecord(int32_t session, int32_t requestId, const std::function<void(SnmpMsg&)>& fill);

// A v2c target with `community` at an IPv4 address and UDP port.
SnmpTarget snmpCommunityTarget(const std::string& ipv4, int port, const std::string& community = "public");
// "1.3.6.1.2.1.1" (a leading dot is taken too) as a var bind without value.
SnmpVarBind snmpOid(const std::string& dotted);
std::string snmpOidText(const SnmpVarBind& oid);
// "<oid> = <value>": text in quotes when printable, else hex; numbers,
// addresses and OIDs as such.
std::string snmpVarBindText(const SnmpVarBind& bind);

// Whether `m` is the SnmpMsg of `session` with SnmpMsg id `requestId` and
// case `kind`.
bool isSnmpAnswer(const Message& m, int32_t session, int32_t requestId, SnmpMsg::MsgCase kind);

}  // namespace cloudsim
