#include "agentlib/net/OidUtils.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "agentlib/net/InetAddrText.h"


bool oidLess(SnmpVarBind const& a, SnmpVarBind const& b) {
    return std::lexicographical_compare(a.path().begin(), a.path().end(), b.path().begin(), b.path().end());
}

bool oidEqual(SnmpVarBind const& a, SnmpVarBind const& b) {
    return std::equal(a.path().begin(), a.path().end(), b.path().begin(), b.path().end());
}

bool oidSetEqual(OidSet const& a, OidSet const& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), oidEqual);
}

std::string oidToString(SnmpVarBind const& oid) {
    std::string text;
    for (int i = 0; i < oid.path_size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(oid.path(i));
    }
    return text;
}

void parseOid(std::string const& text, SnmpVarBind* out) {
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        std::string component = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        try {
            out->add_path(static_cast<int64_t>(std::stoull(component, nullptr, 10)));
        } catch (...) {
            std::cout << "invalid oid component '" << component << "'" << std::endl;
            throw;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
}

SnmpVarBind oidPrefix(SnmpVarBind const& oid, int n) {
    SnmpVarBind result;
    int count = std::clamp(n, 0, oid.path_size());
    for (int i = 0; i < count; ++i) result.add_path(oid.path(i));
    return result;
}

SnmpVarBind oidSuffix(SnmpVarBind const& oid, int from) {
    SnmpVarBind result;
    for (int i = std::max(from, 0); i < oid.path_size(); ++i) result.add_path(oid.path(i));
    return result;
}

SnmpVarBind oidConcat(SnmpVarBind const& base, SnmpVarBind const& tail) {
    SnmpVarBind result;
    result.mutable_path()->CopyFrom(base.path());
    result.mutable_path()->MergeFrom(tail.path());
    return result;
}

namespace {

void printHexBytes(std::ostream& stream, std::string const& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) stream << ':';
        stream << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    }
    stream << std::setfill(' ');
}

void printTyped(std::ostream& stream, SnmpVarBind const& binding, bool readableText) {
    switch (binding.value_case()) {
        case SnmpVarBind::kI: stream << "int(0x" << std::hex << static_cast<uint32_t>(binding.i()) << ")"; break;
        case SnmpVarBind::kL: stream << "long(0x" << std::hex << static_cast<uint64_t>(binding.l()) << ")"; break;
        case SnmpVarBind::kStr: stream << "string(" << binding.str() << ")"; break;
        case SnmpVarBind::kSnmpStr:
            stream << "snmpString(";
            if (readableText && isPrintableOctets(binding.snmp_str())) {
                const std::string& text = binding.snmp_str();
                stream << '"' << text.substr(0, !text.empty() && text.back() == '\0' ? text.size() - 1 : text.size())
                       << '"';
            } else {
                printHexBytes(stream, binding.snmp_str());
            }
            stream << ")";
            break;
        case SnmpVarBind::kAddress: stream << "ipAddress(" << binding.address() << ")"; break;
        case SnmpVarBind::kOid: stream << "oid(" << binding.oid() << ")"; break;
        case SnmpVarBind::kBytes: stream << "bytes(" << binding.bytes() << ")"; break;
        case SnmpVarBind::VALUE_NOT_SET: break;
    }
}

void printPlain(std::ostream& stream, SnmpVarBind const& binding) {
    switch (binding.value_case()) {
        case SnmpVarBind::kI: stream << binding.i(); break;
        case SnmpVarBind::kL: stream << binding.l(); break;
        case SnmpVarBind::kStr: stream << binding.str(); break;
        case SnmpVarBind::kSnmpStr: stream << binding.snmp_str(); break;
        case SnmpVarBind::kAddress: stream << binding.address(); break;
        case SnmpVarBind::kOid: stream << binding.oid(); break;
        case SnmpVarBind::kBytes: stream << binding.bytes(); break;
        case SnmpVarBind::VALUE_NOT_SET: break;
    }
}

}  // namespace

bool isPrintableOctets(std::string const& octets) {
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const auto c = static_cast<unsigned char>(octets[i]);
        if (c == 0 && i + 1 == octets.size()) break;
        if (!(c >= 0x20 && c < 0x7f) && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

void printVarBind(std::ostream& stream, SnmpVarBind const& binding, VarBindStyle style) {
    std::ios_base::fmtflags saved = stream.flags();
    stream << std::dec << "[" << oidToString(binding) << "]";
    if (binding.value_case() != SnmpVarBind::VALUE_NOT_SET) {
        stream << ": ";
        if (style == VarBindStyle::Plain) {
            printPlain(stream, binding);
        } else {
            printTyped(stream, binding, style == VarBindStyle::Readable);
        }
        stream << std::dec;
    }
    stream.flags(saved);
}

std::ostream& operator<<(std::ostream& stream, SnmpVarBind const& binding) {
    printVarBind(stream, binding, VarBindStyle::Typed);
    return stream;
}
