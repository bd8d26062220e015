#include "agentlib/snmp/SnmpApi.h"

SnmpApi::~SnmpApi() = default;

void fillSnmpFailure(const std::string& text, Message& reply, int packets) {
    SnmpFailure* failure = reply.protocol.mutable_v1()->mutable_snmp()->mutable_failure();
    failure->set_value(text);
    failure->mutable_packets()->set_sent(packets);
    failure->mutable_packets()->set_received(packets);
    failure->set_log(false);
}
