#pragma once
// Messages that several service subsystems build the same way.

#include <memory>
#include <string>

#include "agent/v1/common.pb.h"
#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Message.h"

// v1 `nmap` with `scan_failed` holding the subnet and the interface name.
std::shared_ptr<Message> makeNmapScanFailed(int sessionId, InetAddr const& subnet, std::string const& interfaceName);
// v1 `snmp` whose `id` is `value` and whose case is not set.
std::shared_ptr<Message> makeSnmpMsg(int sessionId, int value);
// makeSnmpMsg with the request's id, with the `failure` case: the reason,
// packets sent 0 and received 0, log false, no type.
std::shared_ptr<Message> makeSnmpFailure(int sessionId, SnmpMsg const& request, std::string const& reason);
