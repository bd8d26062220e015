#pragma once
// Which NetFlow version a datagram carries and how many flow records it
// holds, without decoding the flows: v5 from the header, v9 and IPFIX by
// walking their sets with the templates the same exporter sent before (the
// v9 header's count is the sender's claim, and counts template records too).
// One parser (with its templates) belongs to each exporter. Free of actors:
// the only outside call is logging.
//
// A malformed datagram throws PacketReader::Exception after setting version
// and count to 0; templates learned or removed before the fault stay so.
//
// Templates come from datagrams anyone can forge and may list thousands of
// fields, so what a parser keeps is bounded in fields per template, in count
// and in bytes, and its bytes count against the budget all the exporters of
// a collector share. A parser gives its bytes back when it goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/core/PacketReader.h"
#include "agentlib/flow/TemplateBudget.h"

struct NetflowTemplate {
    static constexpr uint16_t kVariableLength = 65535;

    uint16_t templateId = 0;
    std::vector<uint16_t> flowLengths;  // per field, in template order
    uint16_t flowLength = 0;            // the fixed lengths' sum, in 16 bits
    bool hasVariableLength = false;
};

// What one exporter's templates may hold. A template beyond a bound is
// refused (logged at level 7) and any older one under its id dropped; a
// template already held may always be replaced by one that fits.
struct TemplateLimits {
    static constexpr size_t kDefaultMaxTemplates = 1024;
    // Real templates list well under 100 fields.
    static constexpr size_t kDefaultMaxFields = 256;
    static constexpr size_t kDefaultMaxBytes = 256 * 1024;

    size_t maxTemplates = kDefaultMaxTemplates;
    size_t maxFields = kDefaultMaxFields;
    size_t maxBytes = kDefaultMaxBytes;
    // The bytes all exporters of one collector share; none: no shared bound.
    TemplateBudget* shared = nullptr;
    // False for an exporter nobody approved: its templates are read past
    // and none is kept, so forged sources hold nothing.
    bool keep = true;
};

class NetflowParser {
public:
    NetflowParser() = default;
    NetflowParser(NetflowParser&& other) noexcept;
    NetflowParser& operator=(NetflowParser&& other) noexcept;
    NetflowParser(const NetflowParser&) = delete;
    NetflowParser& operator=(const NetflowParser&) = delete;
    ~NetflowParser();

    // Bytes a template of `fieldCount` fields is accounted: its record, its
    // field lengths and the allocator's share of its map node and shared
    // control block, so that the accounting is never below what it holds.
    static size_t templateBytes(size_t fieldCount);

    void parse(const uint8_t* data, size_t length);

    uint16_t version() const { return m_version; }
    uint16_t flowCount() const { return m_flowCount; }

    // Applies to later templates; without `keep`, or with another shared
    // budget, the templates held are dropped.
    void setLimits(const TemplateLimits& limits);
    void clearTemplates();
    size_t templateCount() const { return m_templates.size(); }
    size_t heldBytes() const { return m_bytes; }
    std::shared_ptr<const NetflowTemplate> findTemplate(uint16_t id) const;

private:
    enum class FieldFormat { NetflowV9, Ipfix };

    uint16_t countIpfix(PacketReader& reader, size_t datagramLength);
    uint16_t countV9(PacketReader& reader);
    uint16_t countSet(PacketReader& reader, uint16_t setId, uint16_t body, FieldFormat format);
    void readTemplateSet(PacketReader& reader, uint16_t remaining, FieldFormat format);
    void readOptionsTemplateSet(PacketReader& reader, uint16_t remaining);
    void readV9OptionsTemplateSet(PacketReader& reader, uint16_t remaining);
    uint16_t countDataRecords(PacketReader& reader, const NetflowTemplate& tmpl, uint16_t remaining);
    const char* refusal(uint16_t id, size_t fieldCount, size_t& bound) const;
    void refuse(uint16_t id, const char* why, size_t bound);
    void store(std::shared_ptr<NetflowTemplate> tmpl);
    void erase(uint16_t id);

    std::map<uint16_t, std::shared_ptr<NetflowTemplate>> m_templates;
    uint16_t m_version = 0;
    uint16_t m_flowCount = 0;
    TemplateLimits m_limits;
    // Bytes of the templates held, taken from m_limits.shared.
    size_t m_bytes = 0;
};
