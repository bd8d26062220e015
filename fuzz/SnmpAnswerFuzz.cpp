// A device's answer: PDU bytes (as they follow the message header) through
// the library's parser and the engine's answer mapping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/snmp/NetSnmpInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 2) return 0;
    // The first byte shapes the request being answered.
    AnswerShape shape;
    shape.isSet = (data[0] & 0x80) != 0;
    shape.maxBindings = data[0] & 0x7f;
    std::vector<u_char> bytes(data + 1, data + size);
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    size_t length = bytes.size();
    if (snmp_pdu_parse(pdu, bytes.data(), &length) == 0) {
        SnmpMsg reply;
        mapAnswerPdu(pdu, shape, "udp:127.0.0.1:161", reply);
        fuzzCheck(reply.has_result() || reply.has_no_result() || reply.has_failure());
        // No bound (0) leaves the count to the device.
        if (reply.has_result() && shape.maxBindings > 0) fuzzCheck(static_cast<size_t>(reply.result().oids_size()) <= shape.maxBindings);
    }
    snmp_free_pdu(pdu);
    return 0;
}
