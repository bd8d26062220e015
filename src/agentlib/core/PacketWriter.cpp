#include "agentlib/core/PacketWriter.h"

PacketWriter::PacketWriter(uint8_t* data, size_t length) : m_begin(data), m_end(data + length), m_cur(data) {}

uint8_t* PacketWriter::take(size_t count) {
    if (count > remaining()) throw Exception("PacketWriter overrun");
    uint8_t* at = m_cur;
    m_cur += count;
    return at;
}

void PacketWriter::writeU8(uint8_t value) { *take(1) = value; }

void PacketWriter::writeU16(uint16_t value) {
    uint8_t* p = take(2);
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void PacketWriter::writeU32(uint32_t value) {
    uint8_t* p = take(4);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void PacketWriter::skip(size_t count) { take(count); }
