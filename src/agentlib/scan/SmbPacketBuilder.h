#pragma once
// Writes one SMB1 request: the 32-byte header, the parameter words and the
// data bytes, with WordCount and ByteCount filled in when each block is
// closed. Every request starts from a fresh builder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SmbPacketBuilder {
public:
    SmbPacketBuilder() = default;

    // Empties the buffer and writes the header with `command` and `uid`, then
    // the WordCount placeholder.
    void writeHeader(uint8_t command, uint16_t uid);
    void putU8(uint8_t value);
    void putU16(uint16_t value);
    void putU32(uint32_t value);
    // The bytes and a 0 byte (the client's Unicode flag is clear).
    void putString(const std::string& text);
    // WordCount from the parameter bytes, then the ByteCount placeholder.
    void closeParameters();
    // ByteCount from the data bytes.
    void closeData();

    const std::vector<uint8_t>& buffer() const { return m_buffer; }

    // The 4-byte big-endian length that goes in front of a message on the
    // stream (direct TCP transport).
    static std::vector<uint8_t> framingLength(size_t messageSize);

private:
    void put(uint64_t value, int bytes);

    std::vector<uint8_t> m_buffer;
    int m_byteOrder = 1;
    uint32_t m_processId = 0x00000011;
    size_t m_wordCountPosition = 0;
    size_t m_byteCountPosition = 0;
};
