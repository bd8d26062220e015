#include "cloudsim/lib/SnmpRecords.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "cloudsim/lib/GateScript.h"

namespace cloudsim {

namespace {

std::string quotedOrHex(const std::string& bytes) {
    bool printable = true;
    for (unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7f;
    if (printable) return "\"" + bytes + "\"";
    std::string hex = "0x";
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", c);
        hex += digits;
    }
    return hex;
}

std::string addressText(const std::string& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4) inet_ntop(AF_INET, bytes.data(), text, sizeof(text));
    if (bytes.size() == 16) inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
    return text[0] != '\0' ? std::string(text) : quotedOrHex(bytes);
}

}  // namespace

MessagePtr snmpCreateSession(int32_t session) {
    return cloudRecord(kSnmpEndpoint, [session](AgentMsg& msg) { msg.mutable_gate()->set_create_session(session); });
}

MessagePtr snmpRecord(int32_t session, int32_t requestId, const std::function<void(SnmpMsg&)>& fill) {
    return cloudRecord(session, [&](AgentMsg& msg) {
        msg.mutable_snmp()->set_id(requestId);
        fill(*msg.mutable_snmp());
    });
}

SnmpTarget snmpCommunityTarget(const std::string& ipv4, int port, const std::string& community) {
    unsigned char bytes[4];
    if (inet_pton(AF_INET, ipv4.c_str(), bytes) != 1) throw std::invalid_argument("not an IPv4 address: " + ipv4);
    SnmpTarget target;
    target.mutable_host()->set_addr(std::string(reinterpret_cast<char*>(bytes), 4));
    target.mutable_host()->set_port(port);
    target.mutable_community()->set_community_string(community);
    target.mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
    target.mutable_community()->set_indexing(false);
    return target;
}

SnmpVarBind snmpOid(const std::string& dotted) {
    SnmpVarBind oid;
    std::istringstream parts(dotted);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (!part.empty()) oid.add_path(std::stoll(part));
    }
    return oid;
}

std::string snmpOidText(const SnmpVarBind& oid) {
    std::string text;
    for (int64_t element : oid.path()) text += (text.empty() ? "" : ".") + std::to_string(element);
    return text;
}

std::string snmpVarBindText(const SnmpVarBind& bind) {
    std::string value;
    switch (bind.value_case()) {
        case SnmpVarBind::kI: value = std::to_string(bind.i()); break;
        case SnmpVarBind::kL: value = std::to_string(bind.l()); break;
        case SnmpVarBind::kStr: value = quotedOrHex(bind.str()); break;
        case SnmpVarBind::kSnmpStr: value = quotedOrHex(bind.snmp_str()); break;
        case SnmpVarBind::kAddress: value = addressText(bind.address().addr()); break;
        case SnmpVarBind::kOid: value = snmpOidText(bind.oid()); break;
        case SnmpVarBind::kBytes: value = quotedOrHex(bind.bytes()); break;
        case SnmpVarBind::VALUE_NOT_SET: value = "(no value)"; break;
    }
    return snmpOidText(bind) + " = " + value;
}

bool isSnmpAnswer(const Message& m, int32_t session, int32_t requestId, SnmpMsg::MsgCase kind) {
    return m.id == session && m.protocol.has_v1() && m.v1().has_snmp() && m.v1().snmp().id() == requestId &&
           m.v1().snmp().msg_case() == kind;
}

}  // namespace cloudsim
