#include "agentlib/scan/SmbDiscovery.h"


#include "agentlib/core/Log.h"
#include "agentlib/core/Narrow.h"
#include "agentlib/core/PacketReader.h"
#include "agentlib/scan/SmbPacketBuilder.h"

namespace {

constexpr uint16_t kUnicodeFlag = 0x8000;
constexpr uint16_t kExtendedSecurityFlag = 0x0800;
constexpr uint16_t kNoDialect = 0xFFFF;
constexpr uint8_t kNegotiateWordCount = 17;
constexpr size_t kServerGuidBytes = 16;

// The identifying strings this client gives; no secret.
constexpr const char* kNativeOs = "Kesto";
constexpr const char* kNativeLanMan = "Native Lanman";
constexpr const char* kDialect = "NT LM 0.12";

void checkSignature(PacketReader& reader, uint8_t command) {
    bool match = reader.readU8() == 0xFF;
    match = (reader.readU8() == 'S') && match;
    match = (reader.readU8() == 'M') && match;
    match = (reader.readU8() == 'B') && match;
    match = (reader.readU8() == command) && match;
    if (!match) PacketReader::overrun();
}

}  // namespace

uint32_t SmbDiscovery::parseHeader(PacketReader& reader, uint8_t command) {
    checkSignature(reader, command);
    uint32_t status = reader.readU32("error");
    reader.readU8("flags");
    uint16_t flags2 = reader.readU16("flags2");
    m_unicode = (flags2 & kUnicodeFlag) != 0;
    m_extendedSecurity = (flags2 & kExtendedSecurityFlag) != 0;
    reader.readU16("PIDHigh");
    reader.readU64("SecurityFeatures");
    reader.readU16("reserved");
    reader.readU16("TID");
    reader.readU16("PIDLow");
    m_uid = reader.readU16("UID");
    reader.readU16("MID");
    return status;
}

void SmbDiscovery::parseNegotiateResponse(const uint8_t* data, size_t length) {
    PacketReader reader(PacketReader::kLittleEndian, data, length);
    if (parseHeader(reader, m_negotiateCommand) != 0) PacketReader::overrun();
    uint8_t wordCount = reader.readU8("ParamWords");
    size_t paramWordsOffset = reader.offset();
    if (reader.readU16("DialectIndex") == kNoDialect) PacketReader::overrun();
    reader.readU8("SecurityMode");
    reader.readU16("MaxMpxCount");
    reader.readU16("MaxNumberVcs");
    reader.readU32("MaxBufferSize");
    reader.readU32("MaxRawSize");
    m_sessionKey = reader.readU32("SessionKey");
    try {
        readNegotiateRest(reader, paramWordsOffset, wordCount);
    } catch (const PacketReader::Exception& e) {
        log(kLogDebug, std::string(e.what()) + " for smbComNegotiateResponse");
    }
}

void SmbDiscovery::readNegotiateRest(PacketReader& reader, size_t paramWordsOffset, uint8_t wordCount) {
    reader.readU32("Capabilities");
    reader.readU64("SystemTime");
    reader.readU16("ServerTimeZone");
    uint8_t challengeLength = reader.readU8("ChallengeLength");
    if (wordCount != kNegotiateWordCount || reader.offset() - paramWordsOffset != 2u * wordCount) {
        PacketReader::overrun();
    }
    reader.readU16("DataBytes");
    reader.skip(challengeLength);
    if (m_extendedSecurity) {
        reader.skip(kServerGuidBytes);
        if (logLevel() >= kLogTrace) log(kLogTrace, "server blob size " + std::to_string(reader.remaining()));
        reader.skip(reader.remaining());
        return;
    }
    m_domain = narrow(reader.readU16String("DomainName"));
    m_server = narrow(reader.readU16String("ServerName"));
}

void SmbDiscovery::parseSessionSetupResponse(const uint8_t* data, size_t length) {
    PacketReader reader(PacketReader::kLittleEndian, data, length);
    try {
        readSessionSetup(reader);
    } catch (const PacketReader::Exception& e) {
        log(kLogDebug, std::string(e.what()) + " for smbComSessionSetupAndxResponse");
    }
}

void SmbDiscovery::readSessionSetup(PacketReader& reader) {
    // The UID counts even from a refusal: the Logoff AndX request names it.
    uint32_t status = parseHeader(reader, m_sessionSetupCommand);
    if (status != 0) PacketReader::overrun();
    uint8_t wordCount = reader.readU8("ParamWords");
    reader.skip(2u * wordCount);
    reader.readU16("DataBytes");
    if (m_unicode && reader.offset() % 2 != 0) reader.skip(1);
    m_nativeOs = readString(reader, "NativeOS");
    readString(reader, "NativeLanMan");
    m_domain = readString(reader, "DomainName");
}

std::string SmbDiscovery::readString(PacketReader& reader, const char* name) const {
    return m_unicode ? narrow(reader.readU16String(name)) : readByteString(reader, name);
}

std::string SmbDiscovery::readByteString(PacketReader& reader, const char* name) {
    std::string text;
    for (uint8_t byte = reader.readU8(); byte != 0; byte = reader.readU8()) text.push_back(static_cast<char>(byte));
    if (logLevel() >= kLogTrace) log(kLogTrace, std::string(name) + ": " + text);
    return text;
}

std::vector<uint8_t> SmbDiscovery::negotiateRequest() const {
    SmbPacketBuilder builder;
    builder.writeHeader(m_negotiateCommand, 0);
    builder.closeParameters();
    builder.putU8(0x02);  // BufferFormat: dialect
    builder.putString(kDialect);
    builder.putU8(0x02);
    builder.putString("");
    builder.closeData();
    return builder.buffer();
}

std::vector<uint8_t> SmbDiscovery::sessionSetupRequest() const {
    SmbPacketBuilder builder;
    builder.writeHeader(m_sessionSetupCommand, 0);
    builder.putU8(0xFF);  // AndXCommand: none
    builder.putU8(0);     // AndXReserved
    builder.putU16(0);    // AndXOffset
    builder.putU16(0xFFFF);  // MaxBufferSize
    builder.putU16(1);       // MaxMpxCount
    builder.putU16(1);       // VcNumber
    builder.putU32(m_sessionKey);
    builder.putU16(1);  // OEMPasswordLength
    builder.putU16(0);  // UnicodePasswordLength
    builder.putU32(0);  // Reserved
    builder.putU32(0x00000050);  // Capabilities: NT SMBs, 32-bit status
    builder.closeParameters();
    builder.putU8(0);  // OEMPassword
    builder.putString("");  // AccountName
    builder.putString("");  // PrimaryDomain
    builder.putString(kNativeOs);
    builder.putString(kNativeLanMan);
    builder.closeData();
    return builder.buffer();
}

std::vector<uint8_t> SmbDiscovery::logoffRequest() const {
    SmbPacketBuilder builder;
    builder.writeHeader(m_logoffCommand, m_uid);
    builder.putU8(0xFF);
    builder.putU8(0);
    builder.putU16(0);
    builder.closeParameters();
    builder.closeData();
    return builder.buffer();
}
