#pragma once
// Hand-made NetFlow and IPFIX datagrams for the tests: a byte builder that
// writes big-endian fields, and IPFIX messages assembled from sets whose
// lengths it fills in (or deliberately gets wrong).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Bytes {
public:
    Bytes& u8(uint32_t v) {
        m_bytes.push_back(static_cast<char>(v));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Bytes& zeros(size_t n) {
        m_bytes.append(n, '\0');
        return *this;
    }
    Bytes& raw(const std::string& bytes) {
        m_bytes += bytes;
        return *this;
    }
    const std::string& str() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    std::string m_bytes;
};

// One IPFIX set: id and body; the length is 4 + body unless overridden.
struct IpfixSet {
    uint16_t id;
    std::string body;
    int lengthOverride = -1;
};

// Template record body: id, then (field id, length) pairs; field ids with
// the enterprise bit get a 4-byte enterprise number.
inline std::string templateRecord(uint16_t id, const std::vector<std::pair<uint16_t, uint16_t>>& fields) {
    Bytes b;
    b.u16(id).u16(static_cast<uint32_t>(fields.size()));
    for (auto& [field, length] : fields) {
        b.u16(field).u16(length);
        if (field & 0x8000) b.u32(9);
    }
    return b.str();
}

inline std::string withdrawal(uint16_t id) { return Bytes().u16(id).u16(0).str(); }

inline std::string optionsTemplateRecord(uint16_t id, const std::vector<std::pair<uint16_t, uint16_t>>& fields,
                                         uint16_t scopeCount = 1) {
    Bytes b;
    b.u16(id).u16(static_cast<uint32_t>(fields.size())).u16(scopeCount);
    for (auto& [field, length] : fields) {
        b.u16(field).u16(length);
        if (field & 0x8000) b.u32(9);
    }
    return b.str();
}

// An IPFIX message; `lengthDelta` makes its length field wrong on purpose.
inline std::string ipfix(const std::vector<IpfixSet>& sets, int lengthDelta = 0) {
    Bytes body;
    for (const IpfixSet& s : sets) {
        uint32_t length = s.lengthOverride >= 0 ? uint32_t(s.lengthOverride) : uint32_t(4 + s.body.size());
        body.u16(s.id).u16(length).raw(s.body);
    }
    Bytes message;
    message.u16(10).u16(static_cast<uint32_t>(16 + body.size() + lengthDelta)).u32(1700000000).u32(1).u32(0);
    message.raw(body.str());
    return message.str();
}

// A NetFlow v5 datagram: 24-byte header whose count says `count`, and
// `records` records of 48 bytes.
inline std::string netflowV5(uint16_t count, size_t records) {
    Bytes b;
    b.u16(5).u16(count).u32(1000).u32(1700000000).u32(0).u32(7).u8(0).u8(0).u16(0);
    b.zeros(48 * records);
    return b.str();
}

inline std::string netflowV9(uint16_t count, size_t extra = 0) {
    Bytes b;
    b.u16(9).u16(count).u32(1000).u32(1700000000).u32(1).u32(0);
    b.zeros(extra);
    return b.str();
}

// A NetFlow v9 datagram whose header claims `count` records, with flowsets
// (0 templates, 1 options templates, 256 and above data) after it.
inline std::string netflowV9Sets(uint16_t count, const std::vector<IpfixSet>& sets) {
    Bytes b;
    b.u16(9).u16(count).u32(1000).u32(1700000000).u32(1).u32(0);
    for (const IpfixSet& s : sets) {
        uint32_t length = s.lengthOverride >= 0 ? uint32_t(s.lengthOverride) : uint32_t(4 + s.body.size());
        b.u16(s.id).u16(length).raw(s.body);
    }
    return b.str();
}

// A v9 options template record: id, then scope and option fields of 4 bytes each.
inline std::string v9OptionsTemplateRecord(uint16_t id, uint16_t scopeFields, uint16_t optionFields) {
    Bytes b;
    b.u16(id).u16(scopeFields * 4u).u16(optionFields * 4u);
    for (uint32_t i = 0; i < uint32_t(scopeFields) + optionFields; ++i) b.u16(1).u16(4);
    return b.str();
}
