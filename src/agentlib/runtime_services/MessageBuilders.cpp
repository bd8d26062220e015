#include "agentlib/runtime_services/MessageBuilders.h"

#include "agent/v1/agent.pb.h"
#include "agent/v1/nmap.pb.h"

std::shared_ptr<Message> makeNmapScanFailed(int sessionId, InetAddr const& subnet, std::string const& interfaceName) {
    auto message = newMessage(sessionId);
    NmapScanFailed* failed = message->protocol.mutable_v1()->mutable_nmap()->mutable_scan_failed();
    *failed->mutable_subnet() = subnet;
    failed->set_interface(interfaceName);
    return message;
}

std::shared_ptr<Message> makeSnmpMsg(int sessionId, int value) {
    auto message = newMessage(sessionId);
    message->protocol.mutable_v1()->mutable_snmp()->set_id(value);
    return message;
}

std::shared_ptr<Message> makeSnmpFailure(int sessionId, SnmpMsg const& request, std::string const& reason) {
    auto message = makeSnmpMsg(sessionId, request.id());
    SnmpFailure* failure = message->protocol.mutable_v1()->mutable_snmp()->mutable_failure();
    failure->set_value(reason);
    failure->mutable_packets()->set_sent(0);
    failure->mutable_packets()->set_received(0);
    failure->set_log(false);
    return message;
}
