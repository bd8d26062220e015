#include "agentlib/flow/SFlowSampledHeader.h"

#include <cstring>

namespace {

constexpr uint32_t kEthernet = 1;
constexpr uint32_t kIeee80211 = 15;
constexpr uint32_t kIpv4 = 11;
constexpr uint32_t kIpv6 = 12;
constexpr uint32_t kLastDefined = 17;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void decodeLayer4(SFlowSample& s, const uint8_t* header, size_t length, size_t at) {
    if (at > length || length - at < 8) return;
    const uint8_t* p = header + at;
    switch (s.protocol) {
        case 6:
            s.sourcePort = be16(p);
            s.destinationPort = be16(p + 2);
            // The flags byte is the 14th: a TCP header shorter than that in
            // the sample leaves the flags unknown.
            if (length - at >= 14) s.tcpFlags = p[13];
            break;
        case 17:
            s.sourcePort = be16(p);
            s.destinationPort = be16(p + 2);
            s.udpLength = be16(p + 4);
            break;
        case 1:
            s.sourcePort = p[0];
            s.destinationPort = p[1];
            break;
        default:
            break;
    }
}

void decodeIpv4(SFlowSample& s, const uint8_t* header, size_t length, size_t at) {
    if (at > length || length - at < 20) return;
    const uint8_t* p = header + at;
    s.sourceType = s.destinationType = 1;
    std::memset(s.source, 0, sizeof s.source);
    std::memset(s.destination, 0, sizeof s.destination);
    std::memcpy(s.source, p + 12, 4);
    std::memcpy(s.destination, p + 16, 4);
    s.protocol = p[9];
    s.tos = p[1];
    s.ttl = p[8];
    s.fragmentOffset = be16(p + 6) & 0x1FFF;
    if (s.fragmentOffset != 0) return;
    const size_t headerBytes = size_t(p[0] & 0x0F) * 4;
    if (length - at >= headerBytes) decodeLayer4(s, header, length, at + headerBytes);
}

bool isIpv6Extension(uint32_t next) { return next == 0 || next == 43 || next == 44 || next == 51 || next == 60; }

void decodeIpv6(SFlowSample& s, const uint8_t* header, size_t length, size_t at) {
    if (at > length || length - at < 40) return;
    const uint8_t* p = header + at;
    if ((p[0] >> 4) != 6) return;
    s.tos = uint32_t((p[0] & 0x0F) << 4) | (p[1] >> 4);
    s.ttl = p[7];
    s.sourceType = s.destinationType = 2;
    std::memcpy(s.source, p + 8, 16);
    std::memcpy(s.destination, p + 24, 16);
    uint32_t next = p[6];
    size_t position = at + 40;
    while (isIpv6Extension(next)) {
        // Its next-header and length bytes must be there before they are
        // read, and the whole extension before it is passed over.
        if (length - position < 2) {
            s.protocol = next;
            return;
        }
        const size_t extension = 8 * (size_t(header[position + 1]) + 1);
        next = header[position];
        if (extension > length - position) {
            s.protocol = next;
            return;
        }
        position += extension;
    }
    s.protocol = next;
    decodeLayer4(s, header, length, position);
}

// Ethernet, with one 802.1Q tag looked through, 802.3 with SNAP or 802.2:
// marks where an IP header starts, if it finds one.
void decodeEthernet(SFlowSample& s, const uint8_t* header, size_t length) {
    if (length < 14) return;
    std::memcpy(s.destinationMac, header, 6);
    std::memcpy(s.sourceMac, header + 6, 6);
    uint32_t type = be16(header + 12);
    size_t position = 14;
    if (type == 0x8100) {
        if (length - position < 4) return;
        s.inputVlan = be16(header + position) & 0x0FFF;
        type = be16(header + position + 2);
        position += 4;
    }
    s.ethernetType = type;
    if (length < 20) return;
    if ((type == 0x0200 || type == 0x0201 || type == 0x0600) && length - position >= 4 &&
        header[position] == 0xFF && header[position + 1] == 0xFF) {
        const uint32_t ipxLength = be16(header + position + 2);
        if (ipxLength >= 30 && ipxLength <= 576) return;
    }
    if (type <= 1500) {
        if (length - position >= 3 && header[position] == 0xAA && header[position + 1] == 0xAA &&
            header[position + 2] == 0x03) {
            if (length - position < 8) return;
            if (header[position + 3] != 0 || header[position + 4] != 0 || header[position + 5] != 0) return;
            type = be16(header + position + 6);
            position += 8;
        } else if (length - position >= 3 && header[position] == 0x06 && header[position + 1] == 0x06 &&
                   (header[position + 2] & 0x01) != 0) {
            type = 0x0800;
            position += 3;
        } else {
            return;
        }
        s.ethernetType = type;
    }
    if (type == 0x0800) {
        if (length - position < 20) return;
        const uint8_t first = header[position];
        if ((first >> 4) != 4 || (first & 0x0F) < 5) return;
        s.gotIpv4 = true;
        s.ipv4Offset = static_cast<uint32_t>(position);
    } else if (type == 0x86DD) {
        if (length - position < 1 || (header[position] >> 4) != 6) return;
        s.gotIpv6 = true;
        s.ipv6Offset = static_cast<uint32_t>(position);
    }
}

void decodeIeee80211(SFlowSample& s, const uint8_t* header, size_t length) {
    if (length < 24) return;
    const uint16_t control = le16(header);
    if (((control >> 2) & 0x3) != 2) return;
    std::memcpy(s.destinationMac, header + 4, 6);
    std::memcpy(s.sourceMac, header + 10, 6);
}

}  // namespace

bool decodeSampledHeader(SFlowSample& s, const uint8_t* header, size_t length) {
    const uint32_t protocol = s.headerProtocol;
    if (protocol == 0 || protocol > kLastDefined) return false;
    if (protocol == kEthernet) {
        s.gotIpv4 = s.gotIpv6 = false;
        decodeEthernet(s, header, length);
    } else if (protocol == kIpv4) {
        s.gotIpv4 = true;
        s.ipv4Offset = 0;
    } else if (protocol == kIpv6) {
        s.gotIpv6 = true;
        s.ipv6Offset = 0;
    } else if (protocol == kIeee80211) {
        s.gotIpv4 = s.gotIpv6 = false;
        decodeIeee80211(s, header, length);
    }
    if (s.gotIpv4) {
        decodeIpv4(s, header, length, s.ipv4Offset);
    } else if (s.gotIpv6) {
        decodeIpv6(s, header, length, s.ipv6Offset);
    }
    return true;
}
