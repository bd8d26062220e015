#include "agentlib/core/PacketReader.h"

#include <sstream>

#include "agentlib/core/Log.h"
#include "agentlib/core/Narrow.h"

namespace {

constexpr int kTraceLevel = 8;

}  // namespace

PacketReader::PacketReader(int byteOrder, const uint8_t* data, size_t length)
    : m_byteOrder(byteOrder), m_begin(data), m_end(data + length), m_cur(data) {}

void PacketReader::overrun() { throw Exception("PacketReader overrun"); }

void PacketReader::trace(const char* name, uint64_t value) {
    if (name == nullptr || logLevel() < kTraceLevel) return;
    std::ostringstream line;
    line << name << ": 0x" << std::hex << value;
    log(kTraceLevel, line.str());
}

uint8_t PacketReader::takeU8() {
    if (m_cur >= m_end) overrun();
    return *m_cur++;
}

uint16_t PacketReader::takeU16() {
    uint16_t first = takeU8();
    uint16_t second = takeU8();
    return m_byteOrder == kLittleEndian ? static_cast<uint16_t>(first | (second << 8))
                                        : static_cast<uint16_t>((first << 8) | second);
}

uint32_t PacketReader::takeU32() {
    uint32_t first = takeU16();
    uint32_t second = takeU16();
    return m_byteOrder == kLittleEndian ? (first | (second << 16)) : ((first << 16) | second);
}

uint64_t PacketReader::takeU64() {
    uint64_t first = takeU32();
    uint64_t second = takeU32();
    return m_byteOrder == kLittleEndian ? (first | (second << 32)) : ((first << 32) | second);
}

uint8_t PacketReader::readU8(const char* name) { return traced(takeU8(), name); }
uint16_t PacketReader::readU16(const char* name) { return traced(takeU16(), name); }
uint32_t PacketReader::readU32(const char* name) { return traced(takeU32(), name); }
uint64_t PacketReader::readU64(const char* name) { return traced(takeU64(), name); }

std::u16string PacketReader::readU16String(const char* name) {
    std::u16string text;
    for (char16_t unit = takeU16(); unit != 0; unit = takeU16()) text.push_back(unit);
    if (name != nullptr && logLevel() >= kTraceLevel) log(kTraceLevel, std::string(name) + ": " + narrow(text));
    return text;
}

void PacketReader::skip(size_t count) {
    if (count > remaining()) overrun();
    m_cur += count;
}
