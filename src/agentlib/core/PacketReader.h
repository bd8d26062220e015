#pragma once
// A bounds-checked cursor over bytes someone else sent: integers of 8 to 64
// bits in a chosen byte order and zero-terminated 16-bit strings. Every read
// checks what remains first and throws instead of reading past the end. It
// does not own the bytes, which must outlive it.
//
// A read given a field name traces the value at level 8 when that level is
// on; inner reads made on behalf of a wider one are never traced.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

class PacketReader {
public:
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& text) : std::runtime_error(text) {}
    };

    static constexpr int kLittleEndian = 1;

    // byteOrder 1: little-endian; any other value: big-endian.
    PacketReader(int byteOrder, const uint8_t* data, size_t length);

    uint8_t readU8(const char* name = nullptr);
    uint16_t readU16(const char* name = nullptr);
    uint32_t readU32(const char* name = nullptr);
    uint64_t readU64(const char* name = nullptr);
    // Units up to and including a 0 unit, without it.
    std::u16string readU16String(const char* name = nullptr);
    void skip(size_t count);

    // Bytes read so far, from the first byte.
    size_t offset() const { return static_cast<size_t>(m_cur - m_begin); }
    size_t remaining() const { return static_cast<size_t>(m_end - m_cur); }

    // "PacketReader overrun": the one text of every failed check.
    [[noreturn]] static void overrun();

private:
    uint8_t takeU8();
    uint16_t takeU16();
    uint32_t takeU32();
    uint64_t takeU64();
    static void trace(const char* name, uint64_t value);
    template <class T>
    static T traced(T value, const char* name) {
        trace(name, value);
        return value;
    }

    int m_byteOrder;
    const uint8_t* m_begin;
    const uint8_t* m_end;
    const uint8_t* m_cur;
};
