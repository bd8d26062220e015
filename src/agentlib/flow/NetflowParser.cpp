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
// IPFIX enterprise number; v9 has none).
uint16_t readFieldSpecifier(PacketReader& reader, uint16_t& fieldLength, bool enterpriseBit) {
    uint16_t fieldId = reader.readU16("fieldId");
    fieldLength = reader.readU16("fieldLength");
    if (enterpriseBit && (fieldId & 0x8000)) {
        reader.skip(4);
        return 8;
    }
    return 4;
}

// The allocator's share of one held template beyond its record and field
// lengths: a map node, a shared control block and their block headers.
constexpr size_t kEntryOverhead = 128;

}  // namespace

size_t NetflowParser::templateBytes(size_t fieldCount) {
    return sizeof(NetflowTemplate) + fieldCount * sizeof(uint16_t) + kEntryOverhead;
}

NetflowParser::NetflowParser(NetflowParser&& other) noexcept
    : m_templates(std::move(other.m_templates)),
      m_version(other.m_version),
      m_flowCount(other.m_flowCount),
      m_limits(other.m_limits),
      m_bytes(other.m_bytes) {
    other.m_templates.clear();
    other.m_bytes = 0;
}

NetflowParser& NetflowParser::operator=(NetflowParser&& other) noexcept {
    if (this == &other) return *this;
    clearTemplates();
    m_templates = std::move(other.m_templates);
    m_version = other.m_version;
    m_flowCount = other.m_flowCount;
    m_limits = other.m_limits;
    m_bytes = other.m_bytes;
    other.m_templates.clear();
    other.m_bytes = 0;
    return *this;
}

NetflowParser::~NetflowParser() { clearTemplates(); }

void NetflowParser::setLimits(const TemplateLimits& limits) {
    if (!limits.keep || limits.shared != m_limits.shared) clearTemplates();
    m_limits = limits;
}

void NetflowParser::clearTemplates() {
    m_templates.clear();
    if (m_limits.shared) m_limits.shared->give(m_bytes);
    m_bytes = 0;
}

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

// The header's count is the sender's claim and counts template records
// too: the records are counted from the flowsets instead.
uint16_t NetflowParser::countV9(PacketReader& reader) {
    return logged("Error reading packet: ", [&]() -> uint16_t {
        reader.readU16("count");
        reader.skip(16);  // uptime, export time, sequence number, source id
        uint16_t count = 0;
        // Up to 3 bytes after the last flowset are its padding.
        while (reader.remaining() > 3) {
            uint16_t setId = reader.readU16("setId");
            uint16_t setLength = reader.readU16("setLength");
            if (setLength < 4 || size_t(setLength - 4) > reader.remaining()) {
                throw PacketReader::Exception("Remaining bytes in packet does not equal the expected setLength bytes");
            }
            const auto body = static_cast<uint16_t>(setLength - 4);
            count = static_cast<uint16_t>(count + countSet(reader, setId, body, FieldFormat::NetflowV9));
        }
        reader.skip(reader.remaining());
        return count;
    });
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
            count = static_cast<uint16_t>(count + countSet(reader, setId, body, FieldFormat::Ipfix));
        }
        return count;
    });
}

// One set of `body` bytes: v9 numbers its template sets 0 and 1, IPFIX 2
// and 3; data sets are 256 and above in both.
uint16_t NetflowParser::countSet(PacketReader& reader, uint16_t setId, uint16_t body, FieldFormat format) {
    const bool v9 = format == FieldFormat::NetflowV9;
    if (setId == (v9 ? 0 : 2)) {
        readTemplateSet(reader, body, format);
    } else if (setId == (v9 ? 1 : 3)) {
        if (v9) {
            readV9OptionsTemplateSet(reader, body);
        } else {
            readOptionsTemplateSet(reader, body);
        }
    } else if (setId >= 256) {
        auto it = m_templates.find(setId);
        if (it != m_templates.end()) {
            std::shared_ptr<const NetflowTemplate> tmpl = it->second;
            return countDataRecords(reader, *tmpl, body);
        }
        reader.skip(body);
    } else {
        if (debugOn()) {
            log(kDebug, std::string(v9 ? "Received NetFlow v9 flow" : "Received IPFIX flow") +
                            " with an invalid setId: " + std::to_string(setId));
        }
        reader.skip(body);
    }
    return 0;
}

// Why a template of `bytes` may not take the place of id's template, if
// it may not; `bound` the limit passed. Checked before any allocation:
// forged templates cost no more than reading them.
const char* NetflowParser::refusal(uint16_t id, size_t fieldCount, size_t& bound) const {
    if (!m_limits.keep) return "Templates of this exporter are not kept";
    bound = m_limits.maxFields;
    if (fieldCount > m_limits.maxFields) return "Field limit of ";
    const size_t bytes = templateBytes(fieldCount);
    auto old = m_templates.find(id);
    const size_t oldBytes = old == m_templates.end() ? 0 : templateBytes(old->second->flowLengths.size());
    const size_t others = m_templates.size() - (old == m_templates.end() ? 0 : 1);
    bound = m_limits.maxTemplates;
    if (others >= m_limits.maxTemplates) return "Template limit of ";
    bound = m_limits.maxBytes;
    if (bytes > m_limits.maxBytes || m_bytes - oldBytes > m_limits.maxBytes - bytes) {
        return "Template byte limit of this exporter of ";
    }
    if (const TemplateBudget* shared = m_limits.shared) {
        bound = shared->limit();
        if (bytes > shared->limit() || shared->used() - oldBytes > shared->limit() - bytes) {
            return "Template byte limit of all exporters of ";
        }
    }
    return nullptr;
}

void NetflowParser::refuse(uint16_t id, const char* why, size_t bound) {
    // A stale definition must not count the data sent under the new one.
    erase(id);
    if (!debugOn()) return;
    std::string text = why;
    if (m_limits.keep) text += std::to_string(bound) + " reached";
    log(kDebug, text + "; not saving templateId=" + std::to_string(id));
}

void NetflowParser::erase(uint16_t id) {
    auto it = m_templates.find(id);
    if (it == m_templates.end()) return;
    const size_t bytes = templateBytes(it->second->flowLengths.size());
    m_templates.erase(it);
    m_bytes -= bytes;
    if (m_limits.shared) m_limits.shared->give(bytes);
}

// Only after `refusal` found room: the template replaces any under its id.
void NetflowParser::store(std::shared_ptr<NetflowTemplate> tmpl) {
    const uint16_t id = tmpl->templateId;
    const size_t bytes = templateBytes(tmpl->flowLengths.size());
    erase(id);
    if (m_limits.shared && !m_limits.shared->take(bytes)) return;
    m_bytes += bytes;
    m_templates.emplace(id, std::move(tmpl));
}

void NetflowParser::readTemplateSet(PacketReader& reader, uint16_t remaining, FieldFormat format) {
    const bool enterpriseBit = format == FieldFormat::Ipfix;
    logged("Error reading template: ", [&] {
        while (remaining > 3) {
            uint16_t templateId = reader.readU16("templateId");
            uint16_t fieldCount = reader.readU16("fieldCount");
            remaining = static_cast<uint16_t>(remaining - 4);
            if (templateId < 256) throw PacketReader::Exception("Invalid template ID");
            if (fieldCount == 0) {
                if (debugOn()) log(kDebug, "Received withdraw packet for template " + std::to_string(templateId));
                erase(templateId);
                continue;
            }
            // Each field takes at least 4 bytes of the datagram, so the list
            // cannot outgrow what was received.
            if (size_t(fieldCount) * 4 > reader.remaining()) PacketReader::overrun();
            size_t bound = 0;
            const char* why = refusal(templateId, fieldCount, bound);
            std::shared_ptr<NetflowTemplate> tmpl;
            if (!why) {
                tmpl = std::make_shared<NetflowTemplate>();
                tmpl->templateId = templateId;
                tmpl->flowLengths.reserve(fieldCount);
            }
            for (uint16_t i = 0; i < fieldCount; ++i) {
                uint16_t fieldLength = 0;
                remaining = static_cast<uint16_t>(remaining - readFieldSpecifier(reader, fieldLength, enterpriseBit));
                if (!tmpl) continue;
                tmpl->flowLengths.push_back(fieldLength);
                if (fieldLength == NetflowTemplate::kVariableLength) {
                    tmpl->hasVariableLength = true;
                } else {
                    tmpl->flowLength = static_cast<uint16_t>(tmpl->flowLength + fieldLength);
                }
            }
            if (why) {
                refuse(templateId, why, bound);
                continue;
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
            erase(templateId);
            for (uint16_t i = 0; i < fieldCount; ++i) {
                uint16_t fieldLength = 0;
                remaining = static_cast<uint16_t>(remaining - readFieldSpecifier(reader, fieldLength, true));
            }
        }
        reader.skip(remaining);
    });
}

// v9 options templates give their scope and option fields in bytes, 4 to a
// field. As with IPFIX they are not kept, and replace a data template of
// the same id.
void NetflowParser::readV9OptionsTemplateSet(PacketReader& reader, uint16_t remaining) {
    logged("Error reading option template: ", [&] {
        while (remaining > 5) {
            uint16_t templateId = reader.readU16("templateId");
            uint16_t scopeBytes = reader.readU16("scopeLength");
            uint16_t optionBytes = reader.readU16("optionLength");
            remaining = static_cast<uint16_t>(remaining - 6);
            if (templateId <= 255) throw PacketReader::Exception("Invalid option template ID");
            if (size_t(scopeBytes) + optionBytes > remaining) PacketReader::overrun();
            erase(templateId);
            reader.skip(size_t(scopeBytes) + optionBytes);
            remaining = static_cast<uint16_t>(remaining - scopeBytes - optionBytes);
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
