// The answer mapping: a device's PDU into the reply's result, no_result or
// failure. Everything here reads bytes a device sent, so nothing is trusted:
// unknown syntaxes and oversized answers become log lines and failures.

#include "agentlib/core/Log.h"
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

void logUnknownType(int type) {
    if (logLevel() >= 3) log(3, "Unknown snmp type " + std::to_string(type));
}

// The Opaque wrapping the library takes apart for floats: tag 0x9f 0x78/0x79,
// length, the big-endian bytes; kept as the device sent them.
std::string opaqueFloat(unsigned char tag, const void* value, size_t size) {
    std::string bytes{'\x9f', static_cast<char>(tag), static_cast<char>(size)};
    const auto* raw = static_cast<const unsigned char*>(value);
    for (size_t i = size; i > 0; --i) bytes.push_back(static_cast<char>(raw[i - 1]));
    return bytes;
}

int64_t counter64Of(const netsnmp_variable_list& variable) {
    if (variable.val_len < sizeof(struct counter64) || variable.val.counter64 == nullptr) return 0;
    uint64_t high = variable.val.counter64->high & 0xffffffffu;
    uint64_t low = variable.val.counter64->low & 0xffffffffu;
    return static_cast<int64_t>((high << 32) | low);
}

uint32_t unsignedOf(const netsnmp_variable_list& variable) {
    return variable.val.integer == nullptr ? 0 : static_cast<uint32_t>(*variable.val.integer);
}

bool isException(int type) {
    return type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE || type == SNMP_ENDOFMIBVIEW;
}

}  // namespace

bool mapVariable(const netsnmp_variable_list& variable, const std::string& peer, SnmpVarBind& out) {
    out.Clear();
    if (variable.name != nullptr) {
        out.mutable_path()->Reserve(static_cast<int>(variable.name_length));
        for (size_t i = 0; i < variable.name_length; ++i) out.add_path(static_cast<uint32_t>(variable.name[i]));
    }
    // Only the string-like syntaxes need the value's bytes as a string.
    auto bytesOf = [&variable]() {
        return variable.val.string == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(variable.val.string), variable.val_len);
    };
    switch (variable.type) {
        case ASN_INTEGER: out.set_i(variable.val.integer == nullptr ? 0 : static_cast<int32_t>(*variable.val.integer)); return true;
        case ASN_BIT_STR:
        case ASN_OCTET_STR:
        case ASN_OPAQUE: out.set_snmp_str(bytesOf()); return true;
        case ASN_NULL: return true;
        case ASN_OBJECT_ID: {
            SnmpVarBind* value = out.mutable_oid();
            size_t count = variable.val.objid == nullptr ? 0 : variable.val_len / sizeof(oid);
            for (size_t i = 0; i < count; ++i) value->add_path(static_cast<uint32_t>(variable.val.objid[i]));
            return true;
        }
        case ASN_IPADDRESS: {
            std::string bytes = bytesOf();
            if (bytes.size() != 4 && bytes.size() != 16 && bytes.size() != 20) break;
            out.mutable_address()->set_addr(std::move(bytes));
            return true;
        }
        case ASN_COUNTER:
        case ASN_GAUGE: out.set_l(unsignedOf(variable)); return true;
        case ASN_TIMETICKS: out.set_l(static_cast<int64_t>(unsignedOf(variable)) * 10000); return true;
        case ASN_COUNTER64:
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
        case ASN_OPAQUE_COUNTER64:
        case ASN_OPAQUE_I64:
        case ASN_OPAQUE_U64:
#endif
            out.set_l(counter64Of(variable));
            return true;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
        case ASN_OPAQUE_FLOAT:
            if (variable.val.floatVal == nullptr || variable.val_len < sizeof(float)) break;
            out.set_snmp_str(opaqueFloat(0x78, variable.val.floatVal, sizeof(float)));
            return true;
        case ASN_OPAQUE_DOUBLE:
            if (variable.val.doubleVal == nullptr || variable.val_len < sizeof(double)) break;
            out.set_snmp_str(opaqueFloat(0x79, variable.val.doubleVal, sizeof(double)));
            return true;
#endif
        default: break;
    }
    logUnknownType(variable.type);
    (void)peer;
    return false;
}

void mapAnswerPdu(netsnmp_pdu* pdu, const AnswerShape& shape, const std::string& peer, SnmpMsg& reply) {
    size_t count = 0;
    for (netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) ++count;
    auto failure = [&reply](const std::string& text) {
        SnmpFailure* failure = reply.mutable_failure();
        failure->set_value(text);
        failure->mutable_packets()->set_sent(1);
        failure->mutable_packets()->set_received(1);
        failure->set_log(false);
    };
    if (pdu->command == SNMP_MSG_RESPONSE) {
        if (shape.maxBindings > 0 && count > shape.maxBindings) {
            if (logLevel() >= 4) {
                log(4, "snmp answer from " + peer + " holds " + std::to_string(count) + " bindings, at most " +
                           std::to_string(shape.maxBindings) + " were asked for");
            }
            failure("unexpected varbind count " + std::to_string(count));
            return;
        }
        SnmpVarBindList* result = reply.mutable_result();
        result->mutable_oids()->Reserve(static_cast<int>(count));
        for (netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
            if (isException(v->type)) continue;
            // Mapped in place; a binding of an unknown syntax is taken back.
            if (!mapVariable(*v, peer, *result->add_oids())) result->mutable_oids()->RemoveLast();
        }
        // A refused SET echoes its bindings: that is a failure, not a result.
        if (shape.isSet && pdu->errstat != 0) {
            failure(snmp_errstring(static_cast<int>(pdu->errstat)));
        } else if (result->oids_size() == 0) {
            reply.mutable_no_result();
            if (pdu->errstat != 0) failure(snmp_errstring(static_cast<int>(pdu->errstat)));
        }
        return;
    }
    if (pdu->command == SNMP_MSG_REPORT) {
        if (count == 0) {
            failure("empty report");
            if (logLevel() >= 4) log(4, "received empty report from " + peer);
        } else {
            failure(snmp_api_errstring(snmpv3_get_report_type(pdu)));
        }
        if (pdu->errstat != 0) failure(snmp_errstring(static_cast<int>(pdu->errstat)));
        return;
    }
    if (logLevel() >= 4) log(4, "received unknown pdu type " + std::to_string(pdu->command) + " from " + peer);
    if (pdu->errstat != 0) {
        failure(snmp_errstring(static_cast<int>(pdu->errstat)));
    } else {
        failure("received unknown pdu type " + std::to_string(pdu->command));
    }
}
