#pragma once
// The state of one SMB probe of a Windows host: what the host said about
// itself in its Negotiate and Session Setup AndX answers, and the three
// requests built from it (Negotiate, an anonymous Session Setup AndX and
// Logoff AndX). The readers take one response starting at its SMB header
// (after the 4-byte length) and never read past it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PacketReader;

class SmbDiscovery {
public:
    // Command and UID as the header carries them; updates unicode, extended
    // security and UID. Throws PacketReader::Exception for a wrong signature
    // or command and for bytes that end too soon.
    uint32_t parseHeader(PacketReader& reader, uint8_t command);

    // The first stage (header with Status 0, WordCount, an accepted dialect,
    // up to the session key) throws PacketReader::Exception; the rest is
    // read as far as it goes and a failure there is only logged.
    void parseNegotiateResponse(const uint8_t* data, size_t length);
    // Read as far as it goes; a failure is only logged.
    void parseSessionSetupResponse(const uint8_t* data, size_t length);

    std::vector<uint8_t> negotiateRequest() const;
    std::vector<uint8_t> sessionSetupRequest() const;
    std::vector<uint8_t> logoffRequest() const;

    bool unicode() const { return m_unicode; }
    bool extendedSecurity() const { return m_extendedSecurity; }
    uint32_t sessionKey() const { return m_sessionKey; }
    const std::string& domain() const { return m_domain; }
    const std::string& server() const { return m_server; }
    const std::string& nativeOs() const { return m_nativeOs; }
    uint16_t uid() const { return m_uid; }

private:
    void readNegotiateRest(PacketReader& reader, size_t paramWordsOffset, uint8_t wordCount);
    void readSessionSetup(PacketReader& reader);
    // An 8-bit string up to its 0 byte, checked before every further byte.
    static std::string readByteString(PacketReader& reader, const char* name);
    std::string readString(PacketReader& reader, const char* name) const;

    const uint8_t m_negotiateCommand = 0x72;
    const uint8_t m_sessionSetupCommand = 0x73;
    const uint8_t m_logoffCommand = 0x74;
    bool m_unicode = false;
    bool m_extendedSecurity = false;
    uint32_t m_sessionKey = 0;
    std::string m_domain;
    std::string m_server;
    std::string m_nativeOs;
    uint16_t m_uid = 0;
};
