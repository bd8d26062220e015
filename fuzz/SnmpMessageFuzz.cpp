// A device's whole answer datagram: the message header, community or v3
// USM security parameters (checked against a known user), then the PDU,
// through the library's own message layer and the engine's answer mapping.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/snmp/NetSnmpInternal.h"
#include <net-snmp/library/snmp_impl.h>

namespace {

// The engine id and user a v3 answer may name; the fuzzer finds them in
// the seed corpus.
const unsigned char kEngineId[] = {0x80, 0x00, 0x1f, 0x88, 0x04, 'f', 'u', 'z', 'z'};

void setUpLibrary() {
    static const bool ready = [] {
        initNetSnmpLibrary();
        netsnmp_session user;
        snmp_sess_init(&user);
        user.version = SNMP_VERSION_3;
        user.securityModel = SNMP_SEC_MODEL_USM;
        static char name[] = "fuzzer";
        user.securityName = name;
        user.securityNameLen = sizeof(name) - 1;
        user.securityEngineID = const_cast<u_char*>(kEngineId);
        user.securityEngineIDLen = sizeof(kEngineId);
        user.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        user.securityAuthProto = const_cast<oid*>(usmHMACSHA1AuthProtocol);
        user.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        user.securityPrivProto = const_cast<oid*>(usmAESPrivProtocol);
        user.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
        const std::string pass = "fuzzpass123";
        user.securityAuthKeyLen = USM_AUTH_KU_LEN;
        generate_Ku(user.securityAuthProto, static_cast<u_int>(user.securityAuthProtoLen),
                    reinterpret_cast<const u_char*>(pass.data()), pass.size(), user.securityAuthKey,
                    &user.securityAuthKeyLen);
        user.securityPrivKeyLen = USM_PRIV_KU_LEN;
        generate_Ku(user.securityAuthProto, static_cast<u_int>(user.securityAuthProtoLen),
                    reinterpret_cast<const u_char*>(pass.data()), pass.size(), user.securityPrivKey,
                    &user.securityPrivKeyLen);
        usm_create_user_from_session(&user);
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    setUpLibrary();
    if (size < 2) return 0;
    AnswerShape shape;
    shape.isSet = (data[0] & 0x80) != 0;
    shape.maxBindings = data[0] & 0x7f;
    // The service hands the library whole datagrams in the library's own
    // receive buffer (snmp_sess_read2), 64 KiB however short the datagram.
    // libnetsnmp 5.9.3 reads a few bytes past a cut-short USM header within
    // that buffer; the same room here keeps that library read from standing
    // in for a fault of ours, which only ever sees the parsed PDU.
    constexpr size_t kLibraryReceiveBuffer = 65536;
    if (size - 1 > kLibraryReceiveBuffer) return 0;
    std::vector<u_char> bytes(kLibraryReceiveBuffer, 0);
    std::copy(data + 1, data + size, bytes.begin());
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    size_t length = size - 1;
    bool parsed = false;
    // The community parser reads the version before the community: a v3
    // message stops it there.
    u_char community[256];
    size_t communityLength = sizeof(community);
    long version = -1;
    size_t communityRest = length;
    u_char* rest = snmp_comstr_parse(bytes.data(), &communityRest, community, &communityLength, &version);
    if (rest != nullptr) {
        parsed = snmp_pdu_parse(pdu, rest, &communityRest) == 0;
    } else if (version == SNMP_VERSION_3) {
        netsnmp_session session;
        snmp_sess_init(&session);
        session.version = SNMP_VERSION_3;
        session.securityModel = SNMP_SEC_MODEL_USM;
        u_char* afterHeader = nullptr;
        parsed = snmpv3_parse(pdu, bytes.data(), &length, &afterHeader, &session) == SNMPERR_SUCCESS;
        // The security state the library keeps for a parsed message is ours to free.
        if (pdu->securityStateRef != nullptr) {
            struct snmp_secmod_def* secmod = find_sec_mod(pdu->securityModel);
            if (secmod != nullptr && secmod->pdu_free_state_ref != nullptr) secmod->pdu_free_state_ref(pdu->securityStateRef);
            pdu->securityStateRef = nullptr;
        }
    }
    if (parsed) {
        SnmpMsg reply;
        mapAnswerPdu(pdu, shape, "udp:127.0.0.1:161", reply);
        fuzzCheck(reply.has_result() || reply.has_no_result() || reply.has_failure());
        if (reply.has_result() && shape.maxBindings > 0) {
            fuzzCheck(static_cast<size_t>(reply.result().oids_size()) <= shape.maxBindings);
        }
    }
    snmp_free_pdu(pdu);
    return 0;
}
