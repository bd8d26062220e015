#include "agentlib/scan/SmbPacketBuilder.h"

#include "agentlib/core/Assert.h"

namespace {

constexpr uint8_t kFlags = 0x18;       // case-insensitive, canonicalized paths
constexpr uint16_t kFlags2 = 0x6045;   // no Unicode, no extended security
constexpr size_t kSecurityFeaturesBytes = 8;

}  // namespace

void SmbPacketBuilder::put(uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        int shift = m_byteOrder == 1 ? 8 * i : 8 * (bytes - 1 - i);
        m_buffer.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void SmbPacketBuilder::putU8(uint8_t value) { m_buffer.push_back(value); }
void SmbPacketBuilder::putU16(uint16_t value) { put(value, 2); }
void SmbPacketBuilder::putU32(uint32_t value) { put(value, 4); }

void SmbPacketBuilder::putString(const std::string& text) {
    m_buffer.insert(m_buffer.end(), text.begin(), text.end());
    m_buffer.push_back(0);
}

void SmbPacketBuilder::writeHeader(uint8_t command, uint16_t uid) {
    m_buffer.clear();
    for (uint8_t byte : {uint8_t{0xFF}, uint8_t{'S'}, uint8_t{'M'}, uint8_t{'B'}}) putU8(byte);
    putU8(command);
    putU32(0);  // Status
    putU8(kFlags);
    putU16(kFlags2);
    putU16(static_cast<uint16_t>(m_processId >> 16));
    for (size_t i = 0; i < kSecurityFeaturesBytes; ++i) putU8(0);
    putU16(0);  // Reserved
    putU16(0);  // TID
    putU16(static_cast<uint16_t>(m_processId & 0xFFFF));
    putU16(uid);
    putU16(1);  // MID
    m_wordCountPosition = m_buffer.size();
    putU8(0);
}

void SmbPacketBuilder::closeParameters() {
    size_t paramSize = m_buffer.size() - m_wordCountPosition - 1;
    ACTOR_ASSERT(paramSize <= (unsigned char)-1);
    ACTOR_ASSERT((paramSize % sizeof(uint16_t)) == 0);
    m_buffer[m_wordCountPosition] = static_cast<uint8_t>(paramSize / 2);
    m_byteCountPosition = m_buffer.size();
    putU16(0);
}

void SmbPacketBuilder::closeData() {
    size_t dataSize = m_buffer.size() - m_byteCountPosition - 2;
    ACTOR_ASSERT(dataSize <= (uint16_t)-1);
    for (int i = 0; i < 2; ++i) {
        int shift = m_byteOrder == 1 ? 8 * i : 8 * (1 - i);
        m_buffer[m_byteCountPosition + static_cast<size_t>(i)] = static_cast<uint8_t>(dataSize >> shift);
    }
}

std::vector<uint8_t> SmbPacketBuilder::framingLength(size_t messageSize) {
    auto size = static_cast<uint32_t>(messageSize);
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size)};
}
