#include "agentlib/flow/DatagramKind.h"

DatagramKind sniffDatagram(const uint8_t* data, size_t length) {
    if (length >= 4) {
        const uint32_t v = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
        if (v == 2 || v == 4 || v == 5) return DatagramKind::Sflow;
    }
    if (length < 2) return DatagramKind::Unknown;
    const uint16_t w = static_cast<uint16_t>((data[0] << 8) | data[1]);
    if (w == 5 && length >= 24) return DatagramKind::NetflowV5;
    if (w == 9 && length >= 20) return DatagramKind::NetflowV9;
    if (w == 10 && length >= 20) return DatagramKind::Ipfix;
    return DatagramKind::Unknown;
}
