#pragma once
// Hand-made SMB1 responses for the reader and probe tests, laid out as a
// server writes them (little-endian, header first; no 4-byte length).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void putLe(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void putUtf16(Bytes& out, const std::u16string& text) {
    for (char16_t unit : text) putLe(out, unit, 2);
    putLe(out, 0, 2);
}

inline void putText(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

inline constexpr uint16_t kFlags2Unicode = 0x8000;
inline constexpr uint16_t kFlags2ExtendedSecurity = 0x0800;
inline constexpr uint16_t kFlags2Plain = 0x4001;

inline Bytes smbHeader(uint8_t command, uint32_t status, uint16_t flags2, uint16_t uid) {
    Bytes out{0xFF, 'S', 'M', 'B', command};
    putLe(out, status, 4);
    out.push_back(0x98);
    putLe(out, flags2, 2);
    putLe(out, 0, 2);   // PIDHigh
    putLe(out, 0, 8);   // SecurityFeatures
    putLe(out, 0, 2);   // Reserved
    putLe(out, 0, 2);   // TID
    putLe(out, 0x11, 2);  // PIDLow
    putLe(out, uid, 2);
    putLe(out, 1, 2);   // MID
    return out;
}

struct NegotiateReply {
    uint32_t status = 0;
    uint16_t flags2 = kFlags2Plain;
    uint16_t uid = 0;
    uint8_t wordCount = 17;
    uint16_t dialect = 0;
    uint32_t sessionKey = 0x04030201;
    Bytes challenge = Bytes(8, 0xAB);
    std::u16string domain = u"TESTGRP";
    std::u16string server = u"TESTSRV";
    size_t blobBytes = 20;  // extended security only
};

inline Bytes negotiateResponse(const NegotiateReply& r) {
    Bytes out = smbHeader(0x72, r.status, r.flags2, r.uid);
    out.push_back(r.wordCount);
    putLe(out, r.dialect, 2);
    out.push_back(0x03);               // SecurityMode
    putLe(out, 50, 2);                 // MaxMpxCount
    putLe(out, 1, 2);                  // MaxNumberVcs
    putLe(out, 16644, 4);              // MaxBufferSize
    putLe(out, 65536, 4);              // MaxRawSize
    putLe(out, r.sessionKey, 4);
    putLe(out, 0x8000e3fd, 4);         // Capabilities
    putLe(out, 0x01d0000000000000, 8);  // SystemTime
    putLe(out, 0, 2);                  // ServerTimeZone
    out.push_back(static_cast<uint8_t>(r.challenge.size()));
    Bytes data = r.challenge;
    if (r.flags2 & kFlags2ExtendedSecurity) {
        data.insert(data.end(), 16, 0x55);  // server GUID
        data.insert(data.end(), r.blobBytes, 0x60);
    } else {
        putUtf16(data, r.domain);
        putUtf16(data, r.server);
    }
    putLe(out, data.size(), 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct SessionSetupReply {
    uint32_t status = 0;
    uint16_t flags2 = kFlags2Plain;
    uint16_t uid = 100;
    uint8_t wordCount = 3;
    std::string nativeOs = "Windows 6.1";
    std::string nativeLanMan = "Samba 4.17.12-Debian";
    std::string domain = "TESTGRP";
};

inline Bytes sessionSetupResponse(const SessionSetupReply& r) {
    Bytes out = smbHeader(0x73, r.status, r.flags2, r.uid);
    out.push_back(r.wordCount);
    for (int i = 0; i < r.wordCount; ++i) putLe(out, i == 0 ? 0xFF : 0, 2);
    Bytes data;
    bool unicode = (r.flags2 & kFlags2Unicode) != 0;
    // The strings of a Unicode answer start at an even offset from the header.
    if (unicode && (out.size() + 2) % 2 != 0) data.push_back(0);
    for (const std::string* text : {&r.nativeOs, &r.nativeLanMan, &r.domain}) {
        if (unicode) {
            putUtf16(data, std::u16string(text->begin(), text->end()));
        } else {
            putText(data, *text);
        }
    }
    putLe(out, data.size(), 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The 4-byte big-endian length in front of a message on the stream.
inline Bytes framed(const Bytes& message) {
    auto size = static_cast<uint32_t>(message.size());
    // Sized once: g++ 12 at -O3 misreads a growing insert as out of bounds.
    Bytes out(4 + message.size());
    out[0] = static_cast<uint8_t>(size >> 24);
    out[1] = static_cast<uint8_t>(size >> 16);
    out[2] = static_cast<uint8_t>(size >> 8);
    out[3] = static_cast<uint8_t>(size);
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}
