#include "agentlib/scan/IcmpPacket.h"

#include <netinet/in.h>

#include <cstring>
#include <map>

#include "agentlib/core/IcmpNames.h"
#include "agentlib/core/InetChecksum.h"

int icmpRequestType(IcmpKind kind) {
    switch (kind) {
        case IcmpKind::Echo: return 8;
        case IcmpKind::Timestamp: return 13;
        case IcmpKind::Mask: return 17;
    }
    return 8;
}

size_t buildIcmpRequest(IcmpKind kind, uint16_t identifier, std::array<unsigned char, 20>& buffer) {
    buffer.fill(0);
    buffer[0] = static_cast<unsigned char>(icmpRequestType(kind));
    std::memcpy(&buffer[4], &identifier, sizeof identifier);
    size_t length = 12;
    if (kind == IcmpKind::Timestamp) {
        std::memset(&buffer[8], 0xFF, 12);
        length = 20;
    }
    auto checksum = static_cast<uint16_t>(inetChecksum(buffer.data(), static_cast<int>(length)));
    std::memcpy(&buffer[2], &checksum, sizeof checksum);
    return length;
}

IcmpHeader parseIcmpHeader(const unsigned char* data, size_t length, bool withIpHeader) {
    IcmpHeader header;
    size_t offset = 0;
    if (withIpHeader) {
        if (length < 1) return header;
        offset = static_cast<size_t>(data[0] & 0x0F) * 4;
    }
    if (length < offset + 8) return header;
    header.type = data[offset];
    header.code = data[offset + 1];
    uint16_t identifier = 0;
    std::memcpy(&identifier, data + offset + 4, sizeof identifier);
    header.identifier = identifier;
    uint16_t sequence = 0;
    std::memcpy(&sequence, data + offset + 6, sizeof sequence);
    header.sequence = sequence;
    if (withIpHeader && isIcmpErrorType(header.type)) {
        const size_t quoted = offset + 8;
        if (length < quoted + 1) return header;
        const size_t quotedIpLength = static_cast<size_t>(data[quoted] & 0x0F) * 4;
        const size_t quotedIcmp = quoted + quotedIpLength;
        // The protocol byte lies inside the fixed 20 bytes of the quoted header.
        if (quotedIpLength < 20 || length < quotedIcmp + 6 || data[quoted + 9] != IPPROTO_ICMP) return header;
        header.quotedType = data[quotedIcmp];
        uint16_t quotedIdentifier = 0;
        std::memcpy(&quotedIdentifier, data + quotedIcmp + 4, sizeof quotedIdentifier);
        header.quotedIdentifier = quotedIdentifier;
    }
    return header;
}

namespace {

std::string named(const std::map<int, std::string>* names, int value) {
    std::string text = std::to_string(value);
    if (names == nullptr) return text;
    auto it = names->find(value);
    if (it != names->end()) text += " (" + it->second + ")";
    return text;
}

}  // namespace

std::string icmpLogLine(const std::string& direction, const std::string& ip, int type, int code) {
    return "ICMP " + direction + " " + ip + " " + named(&icmpTypeNames(), type) + " " +
           named(icmpCodeNamesOf(type), code);
}

bool isIcmpRequestType(int type) { return type == 8 || type == 13 || type == 17; }

bool isIcmpReplyType(int type) { return type == 0 || type == 14 || type == 18; }

bool isIcmpErrorType(int type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }
