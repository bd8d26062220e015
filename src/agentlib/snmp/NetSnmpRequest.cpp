// Building and sending one request: the device, a session for the target
// profile (community or v3 user, retries), the PDU, and the v3 engine
// discovery that runs before a device's first v3 request.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <google/protobuf/util/time_util.h>

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/snmp/NetSnmpInternal.h"

int netSnmpCallback(int op, netsnmp_session* session, int reqid, netsnmp_pdu* pdu, void* magic);
void noteKeyDerivation();

namespace {

constexpr int kAuthCount = 6;
constexpr int kPrivCount = 7;
constexpr int kDesEde = 4;

struct UsmProtocol {
    const oid* id;
    size_t length;
};

UsmProtocol authProtocol(int value) {
    switch (value) {
        case 0: return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
        case 1: return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
        case 2: return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
        case 3: return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
        case 4: return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
        default: return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
    }
}

UsmProtocol privProtocol(int value) {
    switch (value) {
        case 0: return {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
        case 1: return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
        case 2: return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
        case 3: return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
        // The key-extension variants (draft Reeder), which net-snmp names after Cisco.
        case 5: return {usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)};
        default: return {usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)};
    }
}

// Up to the first zero byte, as the device would see a C string.
std::string cString(const std::string& text) { return text.substr(0, text.find('\0')); }

// A passphrase turned into a key costs a megabyte of hashing: each
// (protocol, passphrase) is derived once per process.
bool derivedKey(int auth, const std::string& passphrase, std::string& key) {
    static std::map<std::pair<int, std::string>, std::string> cache;
    auto found = cache.find({auth, passphrase});
    if (found != cache.end()) {
        key = found->second;
        return true;
    }
    UsmProtocol protocol = authProtocol(auth);
    u_char buffer[USM_AUTH_KU_LEN];
    size_t length = sizeof(buffer);
    noteKeyDerivation();
    std::string text = passphrase;
    if (generate_Ku(protocol.id, static_cast<u_int>(protocol.length), reinterpret_cast<const u_char*>(text.data()),
                    text.size(), buffer, &length) != SNMPERR_SUCCESS) {
        return false;
    }
    key.assign(reinterpret_cast<const char*>(buffer), length);
    cache.emplace(std::make_pair(auth, passphrase), key);
    return true;
}

int requestRetries(const SnmpRequest& request) {
    return request.has_num_retries() ? request.num_retries() : getConfigIntOr("SnmpService.request-retries", 1);
}

int64_t requestTimeoutMs(const SnmpRequest& request) {
    if (request.has_request_timeout()) {
        return google::protobuf::util::TimeUtil::DurationToMilliseconds(request.request_timeout());
    }
    return getConfigIntOr("SnmpService.request-timeout", 10000);
}

// The library counts microseconds; the timeout is kept in whole hundredths.
long timeoutUs(const SnmpRequest& request) {
    int32_t hundredths = static_cast<int32_t>(requestTimeoutMs(request)) / 10;
    return static_cast<long>(hundredths) * 10000;
}

void checkPath(const SnmpVarBind& binding) {
    if (binding.path_size() > MAX_OID_LEN) throw SnmpApiException("oid longer than 128 sub-identifiers");
    for (int64_t component : binding.path()) {
        if (static_cast<uint64_t>(component) > 4294967295u) throw SnmpApiException("oid path component out of range");
    }
    if (binding.has_oid()) checkPath(binding.oid());
}

std::vector<oid> toOid(const SnmpVarBind& binding) {
    std::vector<oid> result;
    result.reserve(binding.path_size());
    for (int64_t component : binding.path()) result.push_back(static_cast<oid>(static_cast<uint32_t>(component)));
    return result;
}

void addBinding(netsnmp_pdu* pdu, const SnmpVarBind& binding) {
    std::vector<oid> name = toOid(binding);
    switch (binding.value_case()) {
        case SnmpVarBind::kI: {
            long value = binding.i();
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value, sizeof(value));
            break;
        }
        case SnmpVarBind::kL: {
            counter64 value{};
            value.high = static_cast<uint64_t>(binding.l()) >> 32;
            value.low = static_cast<uint64_t>(binding.l()) & 0xffffffffu;
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_COUNTER64, &value, sizeof(value));
            break;
        }
        case SnmpVarBind::kStr:
        case SnmpVarBind::kSnmpStr:
        case SnmpVarBind::kBytes: {
            const std::string& bytes = binding.value_case() == SnmpVarBind::kStr       ? binding.str()
                                       : binding.value_case() == SnmpVarBind::kSnmpStr ? binding.snmp_str()
                                                                                       : binding.bytes();
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, bytes.data(), bytes.size());
            break;
        }
        case SnmpVarBind::kAddress: {
            const std::string& bytes = binding.address().addr();
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_IPADDRESS, bytes.data(), bytes.size());
            break;
        }
        case SnmpVarBind::kOid: {
            std::vector<oid> value = toOid(binding.oid());
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(), value.size() * sizeof(oid));
            break;
        }
        case SnmpVarBind::VALUE_NOT_SET: snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_NULL, nullptr, 0); break;
    }
}

// Why a target cannot be served, or "" when it can; thrown for values the
// schema does not know.
std::string refusal(const SnmpTarget& target) {
    if (target.has_community()) {
        const SnmpCommunitySecurity& community = target.community();
        if (community.version() != SnmpTarget::SNMP_VER_1 && community.version() != SnmpTarget::SNMP_VER_2C) {
            return "invalid snmp target " + shortDebugString(community, 0);
        }
        return "";
    }
    if (!target.has_user()) return "invalid snmp target " + shortDebugString(target, 0);
    const SnmpUserSecurity& user = target.user();
    if (user.has_auth_protocol() && user.auth_protocol() >= kAuthCount) {
        throw SnmpApiException("unsupported auth protocol " + std::to_string(user.auth_protocol()));
    }
    if (user.has_privacy_protocol() && user.privacy_protocol() >= kPrivCount) {
        throw SnmpApiException("unsupported privacy protocol " + std::to_string(user.privacy_protocol()));
    }
    if (user.has_privacy_protocol() && !user.has_auth_protocol()) {
        return "invalid snmp target " + shortDebugString(user, 0);
    }
    // This net-snmp build has no 3DES-EDE privacy.
    if (user.has_privacy_protocol() && user.privacy_protocol() == kDesEde) {
        return "unsupported privacy protocol " + std::to_string(kDesEde);
    }
    return "";
}

// The session cache key: everything a session fixes. Passphrases take part
// so that changed credentials get a session of their own; the key is never
// logged.
std::string profileKey(const SnmpTarget& target, const std::string& device, int retries, const std::string& community) {
    std::string key = device + "|" + std::to_string(retries) + "|";
    if (target.has_community()) return key + "c" + std::to_string(target.community().version()) + "|" + community;
    const SnmpUserSecurity& user = target.user();
    key += "u|" + cString(user.security_name()) + "|";
    key += user.has_auth_protocol() ? std::to_string(user.auth_protocol()) + "|" + cString(user.auth_passphrase()) : "-";
    key += "|";
    key += user.has_privacy_protocol() ? std::to_string(user.privacy_protocol()) + "|" + cString(user.privacy_passphrase())
                                       : "-";
    return key;
}

std::string communityOf(const SnmpRequest& request) {
    std::string community = cString(request.target().community().community_string());
    if (request.has_indexing()) community += "@" + std::to_string(request.indexing());
    return community;
}

int commandOf(const SnmpRequest& request, bool v1) {
    switch (request.typ()) {
        case SnmpRequest::GET: return SNMP_MSG_GET;
        case SnmpRequest::SET: return SNMP_MSG_SET;
        case SnmpRequest::GET_NEXT: return SNMP_MSG_GETNEXT;
        case SnmpRequest::GET_BULK:
            // v1 has no GET-BULK; max-repetitions 0 asks for one step.
            return v1 || request.maxrepetitions() == 0 ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK;
    }
    throw ActorAbortException("Unexpected snmp request");
}

// (engine id, security name) -> the credentials given to the library. The
// library's user table is process-wide, and so is this record of it.
std::map<std::pair<std::string, std::string>, std::string>& usmUsers() {
    static std::map<std::pair<std::string, std::string>, std::string> users;
    return users;
}

// The errno of a socket that cannot be opened for want of descriptors, or 0.
// The library then says "Unknown host", which would send an operator
// looking in the wrong place.
int descriptorShortage() {
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe >= 0) {
        ::close(probe);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

bool descriptorsExhausted() { return descriptorShortage() != 0; }

std::string openFailureText(const netsnmp_session& settings, const std::string& device) {
    if (int shortage = descriptorShortage()) {
        return "no socket for " + device + ": out of file descriptors (" + std::strerror(shortage) + ")";
    }
    return snmp_api_errstring(settings.s_snmp_errno != 0 ? settings.s_snmp_errno
                              : snmp_errno != 0          ? snmp_errno
                                                         : SNMPERR_GENERR);
}

}  // namespace

bool NetSnmpEngine::Impl::installKeys(NetSnmpSession& session) {
    if (!session.v3 || session.probe || session.handle == nullptr) return true;
    std::pair<std::string, std::string> owner{session.engineId, session.userName};
    auto* engineId = reinterpret_cast<u_char*>(session.engineId.data());
    auto installed = usmUsers().find(owner);
    if (installed != usmUsers().end() && installed->second == session.credentials &&
        usm_get_user(engineId, session.engineId.size(), session.userName.data()) != nullptr) {
        return true;
    }
    // The library finds the keys of an answer by (engine id, user name)
    // alone: another target's keys stay until its answers are in.
    for (auto& [key, other] : sessions) {
        if (other.get() != &session && other->v3 && other->outstanding > 0 && other->engineId == session.engineId &&
            other->userName == session.userName && other->credentials != session.credentials) {
            return false;
        }
    }
    usmUser* old = usm_get_user(engineId, session.engineId.size(), session.userName.data());
    // Found in the list, so unlinked by the removal; freeing it is ours.
    if (old != nullptr) {
        usm_remove_user(old);
        usm_free_user(old);
    }
    netsnmp_session* opened = snmp_sess_session(session.handle);
    opened->flags &= ~SNMP_FLAGS_USER_CREATED;
    usm_create_user_from_session(opened);
    usmUsers()[owner] = session.credentials;
    return true;
}

void NetSnmpEngine::Impl::sendKeyWaiters() {
    if (keyWaiters.empty()) return;
    std::deque<std::pair<uint64_t, SnmpRequest>> waiting;
    waiting.swap(keyWaiters);
    for (auto& [id, request] : waiting) {
        if (outstanding.count(id) != 0) sendNow(id, request);
    }
}

std::string deviceOf(const SnmpTarget& target) {
    int port = target.host().has_port() ? target.host().port() : 161;
    const std::string& bytes = target.host().addr();
    if (bytes.size() == 4) {
        // Every request names its device: the common case without Poco's
        // address object and its text.
        std::string device = "udp:";
        for (size_t i = 0; i < 4; ++i) {
            if (i) device += '.';
            device += std::to_string(static_cast<unsigned char>(bytes[i]));
        }
        return device + ":" + std::to_string(port & 0xffff);
    }
    Poco::Net::IPAddress address = toIPAddress(target.host());
    if (address.family() == Poco::Net::IPAddress::IPv6) {
        return "udp6:[" + address.toString() + "]:" + std::to_string(port & 0xffff);
    }
    return "udp:" + address.toString() + ":" + std::to_string(port & 0xffff);
}

void NetSnmpEngine::Impl::sendRequest(const ActorRef& requester, const SnmpRequest& request,
                                      std::shared_ptr<Message> reply) {
    if (requestDebug()) {
        log(7, "request from " + actorNameText(requester) + ": " + shortDebugString(request, 0));
    }
    std::string device;
    try {
        device = deviceOf(request.target());
    } catch (const Poco::Exception& error) {
        if (logLevel() >= 4) log(4, "snmp request " + shortDebugString(request, 0) + " failed: " + error.displayText());
        fillSnmpFailure(error.displayText(), *reply, 0);
        Actor::tell(requester, std::move(reply));
        return;
    }
    std::string refused = refusal(request.target());
    for (const SnmpVarBind& binding : request.oids()) checkPath(binding);
    if (!refused.empty()) {
        if (logLevel() >= 4) log(4, "snmp request refused: " + refused);
        fillSnmpFailure(refused, *reply, 0);
        Actor::tell(requester, std::move(reply));
        return;
    }
    uint64_t id = nextId++;
    OutstandingRequest& entry = outstanding[id];
    entry.id = id;
    entry.reply = std::move(reply);
    entry.requester = requester;
    entry.peer = device;
    entry.shape.isSet = request.typ() == SnmpRequest::SET;
    size_t asked = static_cast<size_t>(request.oids_size());
    entry.shape.maxBindings = request.typ() == SnmpRequest::GET_BULK && request.maxrepetitions() > 0
                                  ? asked * static_cast<size_t>(request.maxrepetitions())
                                  : asked;
    if (request.target().has_user()) entry.resendable = std::make_unique<SnmpRequest>(request);
    if (request.target().has_user() && engineIds.count(device) == 0) {
        entry.waiting = std::make_unique<SnmpRequest>(request);
        startDiscovery(device, request, id);
        return;
    }
    sendNow(id, request);
}

void NetSnmpEngine::Impl::sendNow(uint64_t id, const SnmpRequest& request) {
    OutstandingRequest& entry = outstanding.at(id);
    const SnmpTarget& target = request.target();
    bool v1 = target.has_community() && target.community().version() == SnmpTarget::SNMP_VER_1;
    int retries = requestRetries(request);
    std::string community = target.has_community() ? communityOf(request) : std::string();
    std::string key = profileKey(target, entry.peer, retries, community);
    NetSnmpSession* session = nullptr;
    auto cached = sessions.find(key);
    if (cached != sessions.end() && !cached->second->retired) {
        session = cached->second.get();
    } else {
        if (!roomForSession()) {
            answerFailure(id, "too many snmp sessions in use (SnmpService.max-sessions " + std::to_string(sessions.size()) + ")", 0);
            return;
        }
        std::string error;
        session = openSession(request, entry.peer, key, community, retries, error);
        if (session == nullptr) {
            answerFailure(id, error, 0);
            return;
        }
    }
    session->lastUsedUs = steadyNowUs();
    if (!installKeys(*session)) {
        keyWaiters.emplace_back(id, request);
        return;
    }
    netsnmp_pdu* pdu = snmp_pdu_create(commandOf(request, v1));
    if (pdu->command == SNMP_MSG_GETBULK) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = request.maxrepetitions();
    }
    for (const SnmpVarBind& binding : request.oids()) addBinding(pdu, binding);
    snmp_sess_session(session->handle)->timeout = timeoutUs(request);
    entry.session = session;
    entry.datagramsAtSend = session->datagramsRead;
    ++session->outstanding;
    void* handle = session->handle;
    int sent = snmp_sess_async_send(handle, pdu, netSnmpCallback, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    if (sent == 0) {
        snmp_free_pdu(pdu);
        int code = snmp_sess_session(handle)->s_snmp_errno;
        // The library may have answered through the callback already.
        answerFailure(id, snmp_api_errstring(code != 0 ? code : SNMPERR_GENERR), 0);
        return;
    }
    armOrHold(*session);
}

NetSnmpSession* NetSnmpEngine::Impl::openSession(const SnmpRequest& request, const std::string& device,
                                                 const std::string& key, const std::string& community, int retries,
                                                 std::string& error) {
    const SnmpTarget& target = request.target();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peer = device;
    settings.peername = peer.data();
    settings.retries = retries;
    settings.timeout = timeoutUs(request);
    settings.callback_magic = this;
    std::string communityText = community;
    std::string name;
    std::string engineId;
    if (target.has_community()) {
        settings.version = target.community().version() == SnmpTarget::SNMP_VER_1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(communityText.data());
        settings.community_len = communityText.size();
    } else {
        const SnmpUserSecurity& user = target.user();
        engineId = engineIds.at(device);
        name = cString(user.security_name());
        settings.version = SNMP_VERSION_3;
        settings.securityModel = SNMP_SEC_MODEL_USM;
        settings.securityName = name.data();
        settings.securityNameLen = name.size();
        settings.securityEngineID = reinterpret_cast<u_char*>(engineId.data());
        settings.securityEngineIDLen = engineId.size();
        settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        if (user.has_auth_protocol()) {
            UsmProtocol auth = authProtocol(user.auth_protocol());
            settings.securityAuthProto = const_cast<oid*>(auth.id);
            settings.securityAuthProtoLen = auth.length;
            std::string ku;
            if (!derivedKey(user.auth_protocol(), cString(user.auth_passphrase()), ku)) {
                error = "could not derive the authentication key (passphrase shorter than 8 characters?)";
                return nullptr;
            }
            std::copy(ku.begin(), ku.end(), settings.securityAuthKey);
            settings.securityAuthKeyLen = ku.size();
            settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
            if (user.has_privacy_protocol()) {
                UsmProtocol priv = privProtocol(user.privacy_protocol());
                settings.securityPrivProto = const_cast<oid*>(priv.id);
                settings.securityPrivProtoLen = priv.length;
                if (!derivedKey(user.auth_protocol(), cString(user.privacy_passphrase()), ku)) {
                    error = "could not derive the privacy key (passphrase shorter than 8 characters?)";
                    return nullptr;
                }
                std::copy(ku.begin(), ku.end(), settings.securityPrivKey);
                settings.securityPrivKeyLen = ku.size();
                settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
            }
        } else {
            settings.securityAuthProto = const_cast<oid*>(usmNoAuthProtocol);
            settings.securityAuthProtoLen = OID_LENGTH(usmNoAuthProtocol);
        }
        // The keys go into the library's user table when a request is sent
        // (installKeys), not while the session opens: two devices may share
        // an engine id and user name with different credentials.
        settings.flags |= SNMP_FLAGS_USER_CREATED;
    }
    settings.flags |= SNMP_FLAGS_DONT_PROBE;
    void* handle = snmp_sess_open(&settings);
    if (handle == nullptr && descriptorsExhausted() && closeIdleSince(INT64_MAX) > 0) {
        handle = snmp_sess_open(&settings);
    }
    if (handle == nullptr) {
        error = openFailureText(settings, device);
        return nullptr;
    }
    netsnmp_session* opened = snmp_sess_session(handle);
    opened->flags |= SNMP_FLAGS_DONT_PROBE;
    auto session = std::make_unique<NetSnmpSession>();
    session->key = key;
    session->handle = handle;
    session->fd = snmp_sess_transport(handle)->sock;
    session->device = device;
    session->v3 = settings.version == SNMP_VERSION_3;
    if (session->v3) {
        session->engineId = engineId;
        session->userName = name;
        session->credentials = key.substr(key.find("|u|"));
    }
    NetSnmpSession* raw = session.get();
    auto previous = sessions.find(key);
    if (previous != sessions.end()) {
        // A retired session of the same profile still waits for answers:
        // keep it under another key until they are in.
        previous->second->key += "|retired" + std::to_string(nextId++);
        sessions[previous->second->key] = std::move(previous->second);
        sessions.erase(previous);
    }
    sessions[key] = std::move(session);
    sessionsByFd[raw->fd] = raw;
    return raw;
}

void NetSnmpEngine::Impl::startDiscovery(const std::string& device, const SnmpRequest& request, uint64_t) {
    if (discoveries.count(device) != 0) return;
    // The empty user a discovery message is sent and answered under, as the
    // library's own (blocking) discovery does.
    if (usm_get_user(nullptr, 0, const_cast<char*>("")) == nullptr) {
        usmUser* empty = usm_create_user();
        empty->name = strdup("");
        empty->secName = strdup("");
        usm_add_user(empty);
    }
    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peer = device;
    std::string probeName;
    settings.peername = peer.data();
    settings.version = SNMP_VERSION_3;
    settings.retries = requestRetries(request);
    settings.timeout = timeoutUs(request);
    settings.callback_magic = this;
    settings.securityModel = SNMP_SEC_MODEL_USM;
    settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    settings.securityName = probeName.data();
    settings.securityNameLen = probeName.size();
    settings.flags |= SNMP_FLAGS_DONT_PROBE;
    void* handle = snmp_sess_open(&settings);
    if (handle == nullptr && descriptorsExhausted() && closeIdleSince(INT64_MAX) > 0) {
        handle = snmp_sess_open(&settings);
    }
    uint64_t probeId = nextId++;
    auto failWaiters = [this, &device](const std::string& text, bool timedOut) {
        std::vector<uint64_t> waiters;
        for (auto& [id, entry] : outstanding) {
            if (entry.waiting && entry.peer == device) waiters.push_back(id);
        }
        for (uint64_t id : waiters) {
            if (timedOut) {
                answerTimedOut(id);
            } else {
                answerFailure(id, text, 0);
            }
        }
    };
    if (handle == nullptr) {
        failWaiters(openFailureText(settings, device), false);
        return;
    }
    snmp_sess_session(handle)->flags |= SNMP_FLAGS_DONT_PROBE;
    auto session = std::make_unique<NetSnmpSession>();
    session->key = "probe|" + device + "|" + std::to_string(probeId);
    session->handle = handle;
    session->fd = snmp_sess_transport(handle)->sock;
    session->device = device;
    session->v3 = true;
    session->probe = true;
    NetSnmpSession* raw = session.get();
    sessions[session->key] = std::move(session);
    sessionsByFd[raw->fd] = raw;
    discoveries[device] = probeId;

    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    ++raw->outstanding;
    if (snmp_sess_async_send(handle, pdu, netSnmpCallback, reinterpret_cast<void*>(static_cast<uintptr_t>(probeId))) ==
        0) {
        snmp_free_pdu(pdu);
        if (discoveries.count(device) != 0 && discoveries[device] == probeId) {
            discoveries.erase(device);
            --raw->outstanding;
            raw->retired = true;
            failWaiters(snmp_api_errstring(snmp_sess_session(handle)->s_snmp_errno), false);
        }
        return;
    }
    arm(*raw);
}

void NetSnmpEngine::Impl::onDiscovered(uint64_t probeId, netsnmp_pdu* pdu, int op) {
    std::string device;
    for (auto& [name, id] : discoveries) {
        if (id == probeId) device = name;
    }
    discoveries.erase(device);
    NetSnmpSession* probe = nullptr;
    for (auto& [key, session] : sessions) {
        if (session->probe && session->device == device && !session->retired) probe = session.get();
    }
    std::string engineId;
    if (pdu != nullptr && pdu->securityEngineIDLen > 0) {
        engineId.assign(reinterpret_cast<const char*>(pdu->securityEngineID), pdu->securityEngineIDLen);
    }
    if (probe != nullptr) {
        netsnmp_session* state = snmp_sess_session(probe->handle);
        if (engineId.empty() && state != nullptr && state->securityEngineIDLen > 0) {
            engineId.assign(reinterpret_cast<const char*>(state->securityEngineID), state->securityEngineIDLen);
        }
        if (probe->outstanding > 0) --probe->outstanding;
        // Closed once the library has returned from this callback.
        probe->retired = true;
    }
    std::vector<uint64_t> waiters;
    for (auto& [id, entry] : outstanding) {
        if (entry.waiting && entry.peer == device) waiters.push_back(id);
    }
    if (!engineId.empty()) engineIds[device] = engineId;
    for (uint64_t id : waiters) {
        OutstandingRequest& entry = outstanding.at(id);
        if (engineId.empty()) {
            if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
                answerTimedOut(id);
            } else {
                answerFailure(id, "no engine id in the answer of " + device, 1);
            }
            continue;
        }
        std::unique_ptr<SnmpRequest> request = std::move(entry.waiting);
        sendNow(id, *request);
    }
}
