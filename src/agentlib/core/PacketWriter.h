#pragma once
// The writer side of PacketReader: a bounds-checked cursor that stores
// integers of 8 to 32 bits in network (big-endian) byte order into a buffer
// the caller sized for a fixed layout (a NetFlow v5 header and its records).
// Every write checks what remains first and throws instead of writing past
// the end. It does not own the bytes, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

class PacketWriter {
public:
    class Exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    PacketWriter(uint8_t* data, size_t length);

    void writeU8(uint8_t value);
    void writeU16(uint16_t value);
    void writeU32(uint32_t value);
    // Passes over bytes the caller leaves as they are (zero filler).
    void skip(size_t count);

    // Bytes written or passed over so far, from the first byte.
    size_t offset() const { return static_cast<size_t>(m_cur - m_begin); }
    size_t remaining() const { return static_cast<size_t>(m_end - m_cur); }

private:
    uint8_t* take(size_t count);

    uint8_t* m_begin;
    uint8_t* m_end;
    uint8_t* m_cur;
};
