#include "agentlib/flow/NetflowParser.h"

#include <string>

#include "agentlib/core/Log.h"

namespace {

constexpr int kDebug = 7;

bool debugOn() { return logLevel() >= kDebug; }

// Logs `prefix` and the fault at debug level and lets it go on up, so that
// one fault leaves one line per step it passes through.
template <class F>
auto logged(const char* prefix, F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const PacketReader::Exception& e) {
        if (debugOn()) log(kDebug, std::string(prefix) + e.what());
        throw;
    }
}

// Reads one field specifier; returns the bytes it took (4, or 8 with an
// enterprise number).
uint16_t readFieldSpecifier(PacketReader& reader, uint16_t& fieldLength) {
    uint16_t fieldId = reader.readU16("fieldId");
    fieldLength = reader.readU16("fieldLength");
    if (fieldId & 0x8000) {
        reader.skip(4);
        return 8;
    }
    return 4;
}

}  // namespace

std::shared_ptr<const NetflowTemplate> NetflowParser::findTemplate(uint16_t id) const {
    auto it = m_templates.find(id);
    return it == m_templates.end() ? nullptr : it->second;
}

void NetflowParser::parse(const uint8_t* data, size_t length) {
    m_version = 0;
    m_flowCount = 0;
    PacketReader reader(0, data, length);
    try {
        uint16_t version = reader.readU16("version");
        m_version = version;
        uint16_t count = 0;
        if (version == 10) {
            count = countIpfix(reader, length);
        } else if (version == 9) {
            count = countV9(reader);
        } else if (version == 5) {
            count = reader.readU16("count");
        }
        m_flowCount = count;
    } catch (const PacketReader::Exception& e) {
        m_version = 0;
        m_flowCount = 0;
        if (debugOn()) log(kDebug, std::string("Failed to read packet: ") + e.what());
        throw;
    }
}

uint16_t NetflowParser::countV9(PacketReader& reader) {
    return logged("Error reading packet: ", [&] { return reader.readU16("count"); });
}

uint16_t NetflowParser::countIpfix(PacketReader& reader, size_t datagramLength) {
    return logged("Error reading packet: ", [&]() -> uint16_t {
        uint16_t messageLength = reader.readU16("length");
        if (messageLength != datagramLength) {
            throw PacketReader::Exception("Remaining bytes in packet does not equal the expected remaining bytes");
        }
        reader.skip(12);
        uint16_t count = 0;
        while (reader.remaining() > 0) {
            uint16_t setId = reader.readU16("setId");
            uint16_t setLength = reader.readU16("setLength");
            // In 16 bits, as the exporters' own counters: a set length under 4
            // gives a huge body, which the check below refuses.
            uint16_t body = static_cast<uint16_t>(setLength - 4);
            if (body > reader.remaining()) {
                throw PacketReader::Exception("Remaining bytes in packet does not equal the expected setLength bytes");
            }
            if (setId == 2) {
                readTemplateSet(reader, body);
            } else if (setId == 3) {
                readOptionsTemplateSet(reader, body);
            } else if (setId >= 256) {
                auto it = m_templates.find(setId);
                if (it != m_templates.end()) {
                    std::shared_ptr<const NetflowTemplate> tmpl = it->second;
                    count = static_cast<uint16_t>(count + countDataRecords(reader, *tmpl, body));
                } else {
                    reader.skip(body);
                }
            } else {
                if (debugOn()) log(kDebug, "Received IPFIX flow with an invalid setId: " + std::to_string(setId));
                reader.skip(body);
            }
        }
        return count;
    });
}

void NetflowParser::store(std::shared_ptr<NetflowTemplate> tmpl) {
    auto it = m_templates.find(tmpl->templateId);
    if (it != m_templates.end()) {
        it->second = std::move(tmpl);
        return;
    }
    if (m_templates.size() >= m_maxTemplates) {
        if (debugOn()) {
            log(kDebug, "Template limit of " + std::to_string(m_maxTemplates) + " reached; not saving templateId=" +
                            std::to_string(tmpl->templateId));
        }
        return;
    }
    m_templates.emplace(tmpl->templateId, std::move(tmpl));
}

void NetflowParser::readTemplateSet(PacketReader& reader, uint16_t remaining) {
    logged("Error reading template: ", [&] {
        while (remaining > 3) {
            uint16_t templateId = reader.readU16("templateId");
            uint16_t fieldCount = reader.readU16("fieldCount");
            remaining = static_cast<uint16_t>(remaining - 4);
            if (templateId < 256) throw PacketReader::Exception("Invalid template ID");
            if (fieldCount == 0) {
                if (debugOn()) log(kDebug, "Received withdraw packet for template " + std::to_string(templateId));
                m_templates.erase(templateId);
                continue;
            }
            auto tmpl = std::make_shared<NetflowTemplate>();
            tmpl->templateId = templateId;
            // Each field takes at least 4 bytes of the datagram, so the list
            // cannot outgrow what was received.
            if (size_t(fieldCount) * 4 > reader.remaining()) PacketReader::overrun();
            tmpl->flowLengths.reserve(fieldCount);
            for (uint16_t i = 0; i < fieldCount; ++i) {
                uint16_t fieldLength = 0;
                remaining = static_cast<uint16_t>(remaining - readFieldSpecifier(reader, fieldLength));
                tmpl->flowLengths.push_back(fieldLength);
                if (fieldLength == NetflowTemplate::kVariableLength) {
                    tmpl->hasVariableLength = true;
                } else {
                    tmpl->flowLength = static_cast<uint16_t>(tmpl->flowLength + fieldLength);
                }
            }
            if (debugOn()) {
                log(kDebug, "saving templateId=" + std::to_string(templateId) + "; count=" +
                                std::to_string(fieldCount) + "; hasVariableLength=" +
                                std::to_string(tmpl->hasVariableLength ? 1 : 0) +
                                "; flowLength=" + std::to_string(tmpl->flowLength));
            }
            store(std::move(tmpl));
        }
        reader.skip(remaining);
    });
}

void NetflowParser::readOptionsTemplateSet(PacketReader& reader, uint16_t remaining) {
    logged("Error reading option template: ", [&] {
        while (remaining > 3) {
            uint16_t templateId = reader.readU16("templateId");
            uint16_t fieldCount = reader.readU16("fieldCount");
            reader.readU16("scopeCount");
            remaining = static_cast<uint16_t>(remaining - 6);
            if (templateId <= 255) throw PacketReader::Exception("Invalid option template ID");
            if (debugOn()) {
                log(kDebug, "Received templateId=" + std::to_string(templateId) + "; removing from the template map.");
            }
            m_templates.erase(templateId);
            for (uint16_t i = 0; i < fieldCount; ++i) {
                uint16_t fieldLength = 0;
                remaining = static_cast<uint16_t>(remaining - readFieldSpecifier(reader, fieldLength));
            }
        }
        reader.skip(remaining);
    });
}

uint16_t NetflowParser::countDataRecords(PacketReader& reader, const NetflowTemplate& tmpl, uint16_t remaining) {
    return logged("Error reading datagram: ", [&]() -> uint16_t {
        if (tmpl.flowLength == 0 && !tmpl.hasVariableLength) {
            if (debugOn()) log(kDebug, "Received datagram with `flowLength` of zero; template incorrectly withdrawn");
            reader.skip(remaining);
            return 0;
        }
        uint16_t count = 0;
        const bool debug = debugOn();
        while (remaining > 3) {
            if (!tmpl.hasVariableLength) {
                if (debug) {
                    log(kDebug, "Skipping entire flow length of " + std::to_string(tmpl.flowLength) + " bytes");
                }
                reader.skip(tmpl.flowLength);
                remaining = static_cast<uint16_t>(remaining - tmpl.flowLength);
            } else {
                if (debug) log(kDebug, "Template contains fields of variable length");
                for (uint16_t fieldLength : tmpl.flowLengths) {
                    if (fieldLength == NetflowTemplate::kVariableLength) {
                        uint16_t n = reader.readU8();
                        remaining = static_cast<uint16_t>(remaining - 1);
                        if (n == 255) {
                            n = reader.readU16();
                            remaining = static_cast<uint16_t>(remaining - 2);
                        }
                        if (debug) log(kDebug, "Found variable length field of size " + std::to_string(n) + " bytes");
                        fieldLength = n;
                    }
                    reader.skip(fieldLength);
                    remaining = static_cast<uint16_t>(remaining - fieldLength);
                }
            }
            ++count;
        }
        reader.skip(remaining);
        return count;
    });
}
