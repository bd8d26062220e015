#pragma once
// Routed v2 SNMP requests of the agent-control channel in terms of the v1
// SNMP messages, and the v1 answers back in v2. The validating conversions
// throw std::invalid_argument with the text the cloud receives; parsing a
// host lets the address library's exception pass.

#include <functional>
#include <string>

#include "agent/v1/snmp.pb.h"
#include "agent/v2/snmp.pb.h"

namespace SnmpV2Conversion {

// The device of a host text ("host:port", "[v6]:port", or a bare host for
// port 161); a host name is resolved. Throws Poco's exceptions.
InetAddr parseTargetHost(const std::string& host);

SnmpTarget::SnmpVersion toV1Version(agentctrl::type::v1::SnmpVersion version);
SnmpTarget::SnmpAuthProtocol toV1AuthProtocol(agentctrl::type::v1::SnmpAuthProtocol protocol);
SnmpTarget::SnmpPrivacyProtocol toV1PrivacyProtocol(agentctrl::type::v1::SnmpPrivacyProtocol protocol);
// The security of `target` (its host is set by the caller).
void toV1Target(const agent::v2::SnmpSecurityMethod& method, SnmpTarget& target);

// Turns a target's host text into the device (parseTargetHost, or one that
// remembers what it resolved).
using HostResolver = std::function<InetAddr(const std::string&)>;

SnmpRequest toV1Request(const agent::v2::SnmpRequest& request, const HostResolver& resolve);
SnmpWalkRows toV1WalkRows(const agent::v2::SnmpWalkRowsRequest& request, const HostResolver& resolve);
void applyWalkSettings(const agentctrl::type::v1::SnmpWalkSettings& settings, SnmpWalkRows& walk);
SnmpSettings toV1Settings(const agent::v2::SnmpWalkRowsRequest& request);
SnmpSetRate toV1SetRate(const agent::v2::SnmpWalkRowsRequest& request, const HostResolver& resolve);

agent::v2::SnmpFailure toV2Failure(const SnmpFailure& failure);
agentctrl::type::v1::SnmpVarBind toV2VarBind(const SnmpVarBind& binding);
agentctrl::type::v1::SnmpVarBindList toV2VarBindList(const SnmpVarBindList& list);

}  // namespace SnmpV2Conversion
