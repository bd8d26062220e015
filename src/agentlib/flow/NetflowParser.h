#pragma once
// Which NetFlow version a datagram carries and how many flow records it
// holds, without decoding the flows: v5 and v9 from the header, IPFIX by
// walking its sets with the templates the same exporter sent before. One
// parser (with its templates) belongs to each exporter. Free of actors: the
// only outside call is logging.
//
// A malformed datagram throws PacketReader::Exception after setting version
// and count to 0; templates learned or removed before the fault stay so.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "agentlib/core/PacketReader.h"

struct NetflowTemplate {
    static constexpr uint16_t kVariableLength = 65535;

    uint16_t templateId = 0;
    std::vector<uint16_t> flowLengths;  // per field, in template order
    uint16_t flowLength = 0;            // the fixed lengths' sum, in 16 bits
    bool hasVariableLength = false;
};

class NetflowParser {
public:
    // Templates kept per exporter by default: ids beyond it are refused
    // (logged at level 7), so one exporter cannot make the map grow without
    // bound; a template already held may always be replaced.
    static constexpr size_t kDefaultMaxTemplates = 1024;

    void parse(const uint8_t* data, size_t length);

    uint16_t version() const { return m_version; }
    uint16_t flowCount() const { return m_flowCount; }

    void setMaxTemplates(size_t limit) { m_maxTemplates = limit; }
    size_t templateCount() const { return m_templates.size(); }
    std::shared_ptr<const NetflowTemplate> findTemplate(uint16_t id) const;

private:
    uint16_t countIpfix(PacketReader& reader, size_t datagramLength);
    uint16_t countV9(PacketReader& reader);
    void readTemplateSet(PacketReader& reader, uint16_t remaining);
    void readOptionsTemplateSet(PacketReader& reader, uint16_t remaining);
    uint16_t countDataRecords(PacketReader& reader, const NetflowTemplate& tmpl, uint16_t remaining);
    void store(std::shared_ptr<NetflowTemplate> tmpl);

    std::map<uint16_t, std::shared_ptr<NetflowTemplate>> m_templates;
    uint16_t m_version = 0;
    uint16_t m_flowCount = 0;
    size_t m_maxTemplates = kDefaultMaxTemplates;
};
