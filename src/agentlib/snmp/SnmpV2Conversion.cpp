#include "agentlib/snmp/SnmpV2Conversion.h"

#include <Poco/Net/SocketAddress.h>

#include <stdexcept>

#include "agentlib/core/Log.h"
#include "agentlib/net/PocoHelpers.h"

namespace v1ctl = agentctrl::type::v1;

namespace SnmpV2Conversion {

namespace {

constexpr const char* kNoOids = "Invalid request; no OIDs specified.";
constexpr const char* kNoTarget = "Invalid request; no target specified.";
constexpr const char* kNoMethod = "Invalid request; no security method specified.";
constexpr const char* kNoType = "Invalid request; no type specified.";

void setTarget(const agent::v2::SnmpTarget& from, const HostResolver& resolve, SnmpTarget& to) {
    *to.mutable_host() = resolve(from.host());
    if (!from.has_method()) throw std::invalid_argument(kNoMethod);
    toV1Target(from.method(), to);
}

}  // namespace

InetAddr parseTargetHost(const std::string& host) {
    try {
        return fromSocketAddress(Poco::Net::SocketAddress(host));
    } catch (...) {
        if (logLevel() >= 7) log(7, "Received target host without port; falling back to default port");
    }
    return fromSocketAddress(Poco::Net::SocketAddress(host, 161));
}

SnmpTarget::SnmpVersion toV1Version(v1ctl::SnmpVersion version) {
    switch (version) {
        case v1ctl::SNMP_VERSION_1: return SnmpTarget::SNMP_VER_1;
        case v1ctl::SNMP_VERSION_2C: return SnmpTarget::SNMP_VER_2C;
        case v1ctl::SNMP_VERSION_3:
        case v1ctl::SNMP_VERSION_3_3DES: return SnmpTarget::SNMP_VER_3;
        default: throw std::invalid_argument("Invalid SNMP version specified");
    }
}

SnmpTarget::SnmpAuthProtocol toV1AuthProtocol(v1ctl::SnmpAuthProtocol protocol) {
    switch (protocol) {
        case v1ctl::SNMP_AUTH_MD5: return SnmpTarget::SNMP_AUTH_MD5;
        case v1ctl::SNMP_AUTH_SHA: return SnmpTarget::SNMP_AUTH_SHA;
        case v1ctl::SNMP_AUTH_SHA224: return SnmpTarget::SNMP_AUTH_SHA224;
        case v1ctl::SNMP_AUTH_SHA256: return SnmpTarget::SNMP_AUTH_SHA256;
        case v1ctl::SNMP_AUTH_SHA384: return SnmpTarget::SNMP_AUTH_SHA384;
        case v1ctl::SNMP_AUTH_SHA512: return SnmpTarget::SNMP_AUTH_SHA512;
        default: throw std::invalid_argument("Invalid SNMP auth protocol specified");
    }
}

SnmpTarget::SnmpPrivacyProtocol toV1PrivacyProtocol(v1ctl::SnmpPrivacyProtocol protocol) {
    switch (protocol) {
        case v1ctl::SNMP_PRIVACY_DES: return SnmpTarget::SNMP_PRIVACY_DES;
        case v1ctl::SNMP_PRIVACY_AES: return SnmpTarget::SNMP_PRIVACY_AES;
        case v1ctl::SNMP_PRIVACY_AES192: return SnmpTarget::SNMP_PRIVACY_AES192;
        case v1ctl::SNMP_PRIVACY_AES256: return SnmpTarget::SNMP_PRIVACY_AES256;
        case v1ctl::SNMP_PRIVACY_DESEDE: return SnmpTarget::SNMP_PRIVACY_DESEDE;
        case v1ctl::SNMP_PRIVACY_AES192_3DESKEYEXT: return SnmpTarget::SNMP_PRIVACY_AES192_3DESKEYEXT;
        case v1ctl::SNMP_PRIVACY_AES256_3DESKEYEXT: return SnmpTarget::SNMP_PRIVACY_AES256_3DESKEYEXT;
        default: throw std::invalid_argument("Invalid SNMP privacy protocol specified");
    }
}

void toV1Target(const agent::v2::SnmpSecurityMethod& method, SnmpTarget& target) {
    if (method.has_community()) {
        const agent::v2::SnmpCommunitySecurity& from = method.community();
        SnmpCommunitySecurity* community = target.mutable_community();
        community->set_version(toV1Version(from.version()));
        community->set_indexing(from.indexing());
        community->set_community_string(from.community_string());
    } else if (method.has_user()) {
        const agent::v2::SnmpUserSecurity& from = method.user();
        SnmpUserSecurity* user = target.mutable_user();
        user->set_security_name(from.security_name());
        if (from.auth_protocol() != v1ctl::SNMP_AUTH_UNSPECIFIED) {
            user->set_auth_protocol(toV1AuthProtocol(from.auth_protocol()));
            user->set_auth_passphrase(from.auth_passphrase());
        }
        if (from.privacy_protocol() != v1ctl::SNMP_PRIVACY_UNSPECIFIED) {
            user->set_privacy_protocol(toV1PrivacyProtocol(from.privacy_protocol()));
            user->set_privacy_passphrase(from.privacy_passphrase());
        }
    }
}

SnmpRequest toV1Request(const agent::v2::SnmpRequest& request, const HostResolver& resolve) {
    if (!request.has_oids() || request.oids().path_size() == 0) throw std::invalid_argument(kNoOids);
    SnmpRequest out;
    *out.add_oids()->mutable_path() = request.oids().path();
    if (!request.has_target()) throw std::invalid_argument(kNoTarget);
    setTarget(request.target(), resolve, *out.mutable_target());
    switch (request.typ()) {
        case v1ctl::GET: out.set_typ(SnmpRequest::GET); break;
        case v1ctl::SET: out.set_typ(SnmpRequest::SET); break;
        case v1ctl::GET_NEXT: out.set_typ(SnmpRequest::GET_NEXT); break;
        case v1ctl::GET_BULK: out.set_typ(SnmpRequest::GET_BULK); break;
        default: throw std::invalid_argument(kNoType);
    }
    if (request.has_settings()) {
        const v1ctl::SnmpRequestSettings& settings = request.settings();
        if (settings.has_max_repetitions()) out.set_maxrepetitions(settings.max_repetitions().value());
        if (settings.has_num_retries()) out.set_num_retries(settings.num_retries().value());
        if (settings.has_request_timeout()) *out.mutable_request_timeout() = settings.request_timeout();
    }
    return out;
}

SnmpWalkRows toV1WalkRows(const agent::v2::SnmpWalkRowsRequest& request, const HostResolver& resolve) {
    if (request.oids_size() == 0) throw std::invalid_argument(kNoOids);
    SnmpWalkRows out;
    for (const v1ctl::SnmpVar& oid : request.oids()) *out.add_oids()->mutable_path() = oid.path();
    if (!request.has_target()) throw std::invalid_argument(kNoTarget);
    setTarget(request.target(), resolve, *out.mutable_target());
    out.set_time_filtered(false);
    if (request.has_settings()) applyWalkSettings(request.settings(), out);
    out.set_expectdata(true);
    return out;
}

void applyWalkSettings(const v1ctl::SnmpWalkSettings& settings, SnmpWalkRows& walk) {
    if (settings.has_max_repetitions()) walk.set_max_repetitions(settings.max_repetitions().value());
    if (settings.has_num_retries()) walk.set_num_retries(settings.num_retries().value());
    if (settings.has_request_timeout()) *walk.mutable_request_timeout() = settings.request_timeout();
    walk.set_time_filtered(settings.time_filtered());
    walk.set_single_column_mode(settings.single_column_mode());
    walk.set_ignore_lex_ordering(settings.ignore_lex_ordering());
}

SnmpSettings toV1Settings(const agent::v2::SnmpWalkRowsRequest& request) {
    SnmpSettings out;
    if (!request.has_settings()) return out;
    const v1ctl::SnmpWalkSettings& settings = request.settings();
    if (settings.has_max_repetitions()) out.set_maxrepetitions(settings.max_repetitions().value());
    if (settings.has_num_retries()) out.set_num_retries(settings.num_retries().value());
    if (settings.has_request_timeout()) *out.mutable_request_timeout() = settings.request_timeout();
    out.set_ignorelexordering(settings.ignore_lex_ordering());
    out.set_useratelimiting(settings.has_rate_limit());
    return out;
}

SnmpSetRate toV1SetRate(const agent::v2::SnmpWalkRowsRequest& request, const HostResolver& resolve) {
    if (!request.has_target() || request.target().host().empty()) throw std::invalid_argument(kNoTarget);
    SnmpSetRate out;
    *out.mutable_address() = resolve(request.target().host());
    if (request.has_settings() && request.settings().has_rate_limit()) {
        out.set_rate(static_cast<int64_t>(request.settings().rate_limit().value()));
    }
    return out;
}

agent::v2::SnmpFailure toV2Failure(const SnmpFailure& failure) {
    agent::v2::SnmpFailure out;
    out.set_value(failure.value());
    out.set_log(failure.log());
    out.mutable_packets()->mutable_sent()->set_value(failure.packets().sent());
    out.mutable_packets()->mutable_received()->set_value(failure.packets().received());
    out.set_typ(failure.has_typ() && failure.typ() == SnmpFailure::TIMEOUT ? agent::v2::SnmpFailure::TIMEOUT
                                                                           : agent::v2::SnmpFailure::OTHER);
    return out;
}

v1ctl::SnmpVarBind toV2VarBind(const SnmpVarBind& binding) {
    v1ctl::SnmpVarBind out;
    *out.mutable_path() = binding.path();
    switch (binding.value_case()) {
        case SnmpVarBind::kI: out.set_i(binding.i()); break;
        case SnmpVarBind::kL: out.set_l(binding.l()); break;
        case SnmpVarBind::kStr: out.set_str(binding.str()); break;
        case SnmpVarBind::kSnmpStr: out.set_snmp_str(binding.snmp_str()); break;
        case SnmpVarBind::kAddress: out.set_address(binding.address().addr()); break;
        case SnmpVarBind::kOid: *out.mutable_oid()->mutable_path() = binding.oid().path(); break;
        case SnmpVarBind::kBytes: out.set_bytes(binding.bytes()); break;
        default: break;
    }
    return out;
}

v1ctl::SnmpVarBindList toV2VarBindList(const SnmpVarBindList& list) {
    v1ctl::SnmpVarBindList out;
    out.mutable_oids()->Reserve(list.oids_size());
    for (const SnmpVarBind& binding : list.oids()) *out.add_oids() = toV2VarBind(binding);
    return out;
}

}  // namespace SnmpV2Conversion
