// The shell's SNMP rows: credentials and settings kept by the shell, single
// requests to its own SNMP worker and subtree walks through a fresh walker.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/shell/Shell.h"
#include "agentlib/shell/ShellText.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/OidUtils.h"

namespace {

// parseOid writes its own line for a bad component; false then.
bool readOid(const std::string& text, SnmpVarBind* out) {
    try {
        parseOid(text, out);
        return true;
    } catch (...) {
        std::cout << std::flush;
        return false;
    }
}

struct RequestStart {
    std::size_t at = 1;
    int vlan = 0;
    VarBindStyle style = VarBindStyle::Readable;
};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peerText(const SnmpTarget& target) {
    return toString(target.host());
}

std::string secondsText(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// "-ascii" and "-v <vlan>" before the address; false after a refusal.
bool readRequestStart(const ShellWords& words, RequestStart& start) {
    if (words.size() > start.at && words[start.at] == "-ascii") {
        start.style = VarBindStyle::Plain;
        ++start.at;
    }
    if (words.size() > start.at && words[start.at] == "-v") {
        if (words.size() <= start.at + 1) {
            logPlain("Must specify vlan id");
            return false;
        }
        if (!readWholeNumber(words[start.at + 1], start.vlan)) {
            logPlain("Invalid vlan id");
            return false;
        }
        start.at += 2;
    }
    if (words.size() <= start.at) {
        logPlain("Must specify address");
        return false;
    }
    return true;
}

const std::map<std::string, SnmpTarget::SnmpAuthProtocol>& authProtocols() {
    static const std::map<std::string, SnmpTarget::SnmpAuthProtocol> protocols = {
        {"md5", SnmpTarget::SNMP_AUTH_MD5},         {"sha", SnmpTarget::SNMP_AUTH_SHA},
        {"sha224", SnmpTarget::SNMP_AUTH_SHA224},   {"sha256", SnmpTarget::SNMP_AUTH_SHA256},
        {"sha384", SnmpTarget::SNMP_AUTH_SHA384},   {"sha512", SnmpTarget::SNMP_AUTH_SHA512}};
    return protocols;
}

const std::map<std::string, SnmpTarget::SnmpPrivacyProtocol>& privacyProtocols() {
    static const std::map<std::string, SnmpTarget::SnmpPrivacyProtocol> protocols = {
        {"des", SnmpTarget::SNMP_PRIVACY_DES},
        {"aes", SnmpTarget::SNMP_PRIVACY_AES},
        {"aes128", SnmpTarget::SNMP_PRIVACY_AES},
        {"aes192", SnmpTarget::SNMP_PRIVACY_AES192},
        {"aes256", SnmpTarget::SNMP_PRIVACY_AES256},
        {"desede", SnmpTarget::SNMP_PRIVACY_DESEDE},
        {"aes192w3des", SnmpTarget::SNMP_PRIVACY_AES192_3DESKEYEXT},
        {"aes256w3des", SnmpTarget::SNMP_PRIVACY_AES256_3DESKEYEXT}};
    return protocols;
}

}  // namespace

bool Shell::snmpGet(const ShellWords& words) { return snmpRequest(words, SnmpRequest::GET, "1.3.6.1.2.1.1.1.0"); }

bool Shell::snmpGetNext(const ShellWords& words) {
    return snmpRequest(words, SnmpRequest::GET_NEXT, "1.3.6.1.2.1.1.1");
}

bool Shell::snmpGetBulk(const ShellWords& words) {
    return snmpRequest(words, SnmpRequest::GET_BULK, "1.3.6.1.2.1.1.1");
}

bool Shell::snmpRequest(const ShellWords& words, SnmpRequest::Type type, const std::string& defaultOid) {
    RequestStart start;
    if (!readRequestStart(words, start)) return false;
    auto message = requestMessage();
    SnmpMsg* snmp = message->protocol.mutable_v1()->mutable_snmp();
    snmp->set_id(2);
    SnmpRequest* request = snmp->mutable_request();
    *request->mutable_target() = m_snmpTarget;
    if (!parseAddress(words[start.at], *request->mutable_target()->mutable_host())) return false;
    for (std::size_t i = start.at + 1; i < words.size(); ++i) {
        if (!readOid(words[i], request->add_oids())) return false;
    }
    if (request->oids_size() == 0) readOid(defaultOid, request->add_oids());
    request->set_typ(type);
    request->set_maxrepetitions(m_snmpSettings.maxrepetitions());
    if (start.vlan != 0) request->set_indexing(start.vlan);
    noteSnmpRequest(start.style, request->target());
    send(m_snmpWorker, message);
    return true;
}

bool Shell::snmpWalk(const ShellWords& words) {
    RequestStart start;
    if (!readRequestStart(words, start)) return false;
    auto message = requestMessage();
    SnmpMsg* snmp = message->protocol.mutable_v1()->mutable_snmp();
    snmp->set_id(2);
    SnmpWalk* walk = snmp->mutable_walk();
    *walk->mutable_target() = m_snmpTarget;
    if (!parseAddress(words[start.at], *walk->mutable_target()->mutable_host())) return false;
    if (words.size() > start.at + 1) {
        if (!readOid(words[start.at + 1], walk->mutable_oid())) return false;
        if (words.size() > start.at + 2) {
            std::cout << "Must specify only one oid\n" << std::flush;
            return false;
        }
    } else {
        readOid("1.3.6.1.2.1.1", walk->mutable_oid());
    }
    if (start.vlan != 0) walk->set_indexing(start.vlan);
    noteSnmpRequest(start.style, walk->target());
    ActorRef walker = actorOf(ActorProps::snmpWalker(m_snmpWorker, m_snmpSettings), "SnmpWalker");
    send(walker, message);
    return true;
}

bool Shell::printSnmp(const MessagePtr& message) {
    const AgentMsg& v1 = message->v1();
    if (!v1.has_snmp()) return true;
    const SnmpMsg& snmp = v1.snmp();
    // Which device, and how long it was given: a silent one and a wrong
    // community look alike from here.
    const std::string after = secondsText(steadyMs() - m_snmpSentMs);
    switch (snmp.msg_case()) {
        case SnmpMsg::kTimeout:
            logPlain("snmp request to " + m_snmpPeer + " timed out: no answer after " + after);
            commandFailed();
            break;
        case SnmpMsg::kResult:
            for (const SnmpVarBind& binding : snmp.result().oids()) {
                std::ostringstream line;
                printVarBind(line, binding, m_snmpStyle);
                logPlain(line.str());
            }
            break;
        case SnmpMsg::kFailure:
            logPlain("snmp request to " + m_snmpPeer + " failed: " + snmp.failure().value());
            commandFailed();
            break;
        case SnmpMsg::kNoResult:
            logPlain("snmp request to " + m_snmpPeer + " returned no result after " + after +
                     " (no answer, or nothing under that oid)");
            commandFailed();
            break;
        default:
            logPlain("unexpected snmp message: " + shortDebugString(message->protocol, 80));
            break;
    }
    return false;
}

void Shell::noteSnmpRequest(VarBindStyle style, const SnmpTarget& target) {
    m_snmpStyle = style;
    m_snmpPeer = peerText(target);
    m_snmpSentMs = steadyMs();
}

bool Shell::snmpCred(const ShellWords& words) {
    resetSnmpCredentials();
    bool communityForm = false;
    bool userForm = false;
    std::size_t i = 1;
    const auto has = [&words](std::size_t index) { return index < words.size(); };
    while (i < words.size()) {
        const std::string& keyword = words[i];
        if (keyword == "community") {
            if (userForm) return logPlain("cannot specify community string for snmp v3"), false;
            if (!has(i + 1)) return logPlain("must specify community string"), false;
            m_snmpTarget.mutable_community()->set_community_string(words[i + 1]);
            communityForm = true;
            i += 2;
        } else if (keyword == "version") {
            if (userForm) return logPlain("cannot specify version for snmp v3"), false;
            if (!has(i + 1)) return logPlain("must specify version"), false;
            const std::string& version = words[i + 1];
            if (version == "v1") {
                m_snmpTarget.mutable_community()->set_version(SnmpTarget::SNMP_VER_1);
            } else if (version == "v2c") {
                m_snmpTarget.mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
            } else {
                logPlain("unknown version '" + version + "' (possibilities are v1, v2c)");
            }
            communityForm = true;
            i += 2;
        } else if (keyword == "user") {
            if (communityForm) return logPlain("cannot specify user for snmp v1/2c"), false;
            if (!has(i + 1)) return logPlain("must specify user"), false;
            m_snmpTarget.mutable_user()->set_security_name(words[i + 1]);
            userForm = true;
            i += 2;
        } else if (keyword == "auth") {
            if (communityForm) return logPlain("cannot specify auth for snmp v1/2c"), false;
            if (!has(i + 2)) return logPlain("must specify auth method, passphrase"), false;
            const auto protocol = authProtocols().find(words[i + 1]);
            if (protocol == authProtocols().end()) {
                logPlain("unknown auth type '" + words[i + 1] +
                         "' (possibilities are md5, sha, sha224, sha256, sha384, sha512)");
                return false;
            }
            m_snmpTarget.mutable_user()->set_auth_protocol(protocol->second);
            m_snmpTarget.mutable_user()->set_auth_passphrase(words[i + 2]);
            userForm = true;
            i += 3;
        } else if (keyword == "priv") {
            if (communityForm) return logPlain("cannot specify priv for snmp v1/2c"), false;
            if (!has(i + 2)) return logPlain("must specify priv method, passphrase"), false;
            const auto protocol = privacyProtocols().find(words[i + 1]);
            if (protocol == privacyProtocols().end()) {
                logPlain("unknown priv type '" + words[i + 1] +
                         "' (possibilities are des, aes, aes128, aes192, aes256, desede, aes192w3des, aes256w3des)");
                return false;
            }
            m_snmpTarget.mutable_user()->set_privacy_protocol(protocol->second);
            m_snmpTarget.mutable_user()->set_privacy_passphrase(words[i + 2]);
            userForm = true;
            i += 3;
        } else {
            logPlain("unknown argument '" + keyword + "'");
            return false;
        }
    }
    // The shared printer shows the community and the passphrases redacted.
    logPlain(debugString(m_snmpTarget));
    return false;
}

bool Shell::snmpSettings(const ShellWords& words) {
    std::size_t i = 1;
    while (i < words.size()) {
        if (words[i] != "maxreps") {
            logPlain("unknown argument '" + words[i] + "'");
            return false;
        }
        if (i + 1 >= words.size()) {
            logPlain("must specify max repetition setting");
            return false;
        }
        int value = 0;
        if (!readWholeNumber(words[i + 1], value)) {
            logPlain("invalid max repetition");
            return false;
        }
        m_snmpSettings.set_maxrepetitions(value);
        i += 2;
    }
    logPlain(debugString(m_snmpSettings));
    return false;
}
