#include "agentlib/flow/SFlowDecoder.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "agentlib/core/PacketReader.h"
#include "agentlib/core/PacketWriter.h"
#include "agentlib/flow/FlowClock.h"
#include "agentlib/flow/NetFlowV5.h"
#include "agentlib/flow/SFlowSampledHeader.h"

namespace {

// Why a datagram was abandoned: 1 end of data (or an unknown address type),
// 2 a decode error, 3 a length that disagrees with what was read.
struct Abandon {
    int code;
};

constexpr uint32_t kFlowSample = 1, kCounterSample = 2, kExpandedFlowSample = 3, kExpandedCounterSample = 4;
constexpr uint32_t kRtMetricSample = 4300 * 4096 + 1002, kRtFlowSample = 4300 * 4096 + 1003;

uint64_t roundUp4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// The first four bytes of an address (network order) as a number.
uint32_t ipv4Of(const uint8_t* address) { return PacketReader(0, address, 4).readU32(); }

// Counter records read field by field, by the bytes their structures take;
// the few whose size depends on their content are read in code.
struct CounterLayout {
    uint32_t tag;
    uint32_t bytes;
};
constexpr CounterLayout kCounterLayouts[] = {
    {1, 88},     {2, 52},     {3, 72},     {4, 80},     {5, 28},     {6, 80},     {7, 56},     {1001, 28},
    {1002, 12},  {1004, 12},  {2002, 8},   {2004, 72},  {2005, 52},  {2006, 40},  {2007, 76},  {2008, 100},
    {2009, 60},  {2010, 28},  {2100, 28},  {2101, 12},  {2102, 16},  {2103, 52},  {2104, 40},  {2200, 144},
    {2201, 60},  {2203, 40},  {2204, 140}, {2205, 92},  {2206, 20},  {2207, 24},  {4413 * 4096 + 3, 144},
    {5703 * 4096 + 1, 48},
};

// Flow records whose fields reach no output, as a string of field kinds:
// w word, d two words, s string, a address, m MAC (8 bytes), x 16 bytes,
// l a list of words (count, then the words).
struct FlowLayout {
    uint32_t tag;
    const char* fields;
};
constexpr FlowLayout kFlowLayouts[] = {
    {2, "wmmw"},           {1021, "wmmw"},      {1022, "wmmw"},         {1001, "wwww"},
    {1004, "wsws"},        {1005, "wss"},       {1006, "all"},          {1007, "aa"},
    {1008, "sww"},         {1009, "sww"},       {1010, "sw"},           {1011, "w"},
    {1012, "l"},           {1014, "smwwdwww"},  {1015, "smwwwwwdw"},    {1020, "ww"},
    {1027, "w"},           {1028, "w"},         {1029, "w"},            {1030, "w"},
    {2102, "wwwww"},       {2103, "wxxww"},     {2200, "wwswwww"},      {2201, "wwssssssdww"},
    {2206, "wwsssssssddww"}, {2202, "ssssddww"}, {2203, "sss"},         {2204, "s"},
    {2205, "s"},           {2209, "wwwwwwwwwwww"}, {2210, "wwww"},
};

class SFlowReader {
public:
    SFlowReader(SFlowSampleContext& context, NetFlowV5Record* records, uint32_t& flowSequence)
        : m_c(context), m_records(records), m_flowSequence(flowSequence) {}

    uint32_t run();

private:
    // ---- Reading ----
    size_t remaining() const { return m_c.length - m_c.position; }

    void need(uint64_t bytes) const {
        if (m_c.position > m_c.length || bytes > remaining()) throw Abandon{1};
    }

    uint32_t word() {
        need(4);
        const uint8_t* p = m_c.datagram + m_c.position;
        m_c.position += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }

    uint64_t doubleWord() {
        const uint64_t high = word();
        return (high << 32) | word();
    }

    void skip(uint64_t bytes) {
        need(bytes);
        m_c.position += static_cast<size_t>(bytes);
    }

    void bytesInto(uint8_t* target, size_t n) {
        need(n);
        std::memcpy(target, m_c.datagram + m_c.position, n);
        m_c.position += n;
    }

    // Strings and opaque data: a length, then the bytes padded to 4. Their
    // contents reach no output, so they are passed over whole.
    void string() { skip(roundUp4(word())); }

    void address(uint32_t& type, uint8_t* bytes) {
        type = word();
        std::memset(bytes, 0, 16);
        if (type == 1) {
            bytesInto(bytes, 4);
        } else if (type == 2) {
            bytesInto(bytes, 16);
        } else {
            report("unknown address type = " + std::to_string(type) + "\n");
            throw Abandon{1};
        }
    }

    void skipAddress() {
        uint32_t type;
        uint8_t bytes[16];
        address(type, bytes);
    }

    void mac(uint8_t* target) {
        need(8);
        std::memcpy(target, m_c.datagram + m_c.position, 6);
        m_c.position += 8;
    }

    void wordList() {
        const uint32_t n = word();
        skip(uint64_t(n) * 4);
    }

    void fields(const char* kinds) {
        uint8_t scratch[16];
        for (const char* k = kinds; *k; ++k) {
            switch (*k) {
                case 'w': word(); break;
                case 'd': doubleWord(); break;
                case 's': string(); break;
                case 'a': skipAddress(); break;
                case 'm': mac(scratch); break;
                case 'x': skip(16); break;
                case 'l': wordList(); break;
                default: break;
            }
        }
    }

    void checkLength(const char* name, size_t start, uint32_t declared) {
        const uint64_t read = m_c.position - start;
        if (read == roundUp4(declared)) return;
        char line[160];
        std::snprintf(line, sizeof line, "%s length error (expected %u, found %llu)\n", name, declared,
                      static_cast<unsigned long long>(read));
        report(line);
        throw Abandon{3};
    }

    // ---- Reports ----
    void report(const std::string& text) {
        if (m_c.suppressReports) return;
        m_c.reported = true;
        (m_c.errors ? *m_c.errors : std::cerr) << text;
    }

    std::string sourceText() const {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", m_c.sourceAddress[0], m_c.sourceAddress[1],
                      m_c.sourceAddress[2], m_c.sourceAddress[3]);
        return text;
    }

    [[noreturn]] void decodeError(const std::string& text) {
        if (!m_c.suppressReports) {
            std::string out = text + " (source IP = " + sourceText() + ")\n";
            static const char* hex = "0123456789abcdef";
            for (size_t i = 0; i < m_c.length; ++i) {
                if (i % 16 != 0) out += '-';
                if (i == m_c.position) out += "<*>-";
                out += hex[m_c.datagram[i] >> 4];
                out += hex[m_c.datagram[i] & 0x0F];
                if (i % 16 == 15) out += '\n';
            }
            if (m_c.length % 16 != 0) out += '\n';
            report(out);
        }
        throw Abandon{2};
    }

    // ---- The datagram ----
    void readHeader();
    void sampleV5(uint32_t index);
    void sampleV2(uint32_t index);
    void flowSampleV5(bool expanded, uint32_t index);
    void flowRecordV5(uint32_t tag, uint32_t length);
    void counterSampleV5(bool expanded);
    void counterRecordV5(uint32_t tag, uint32_t length);
    // A sample's count of records, each a tag and a length read by `record`,
    // which must use exactly that length (`element` names it if not).
    void recordsV5(const char* element, void (SFlowReader::*record)(uint32_t tag, uint32_t length));
    void enterpriseSample(bool flows);
    void flowSampleV2(uint32_t index);
    void counterSampleV2();

    // ---- Records of the sample ----
    void sampledHeader();
    void sampledIpv4();
    void sampledIpv6();
    void router();
    void gatewayV5(bool withNextHop);
    void gatewayV2();
    void socket(bool ipv6);
    void build(uint32_t index);

    SFlowSampleContext& m_c;
    NetFlowV5Record* m_records;
    uint32_t& m_flowSequence;
};

uint32_t SFlowReader::run() {
    m_c.position = 0;
    m_c.nowSeconds = FlowClock::nowUs() / 1'000'000;
    m_c.reported = false;
    try {
        readHeader();
        if (!m_records) return m_c.sampleCount;
        const uint32_t n = m_c.sampleCount;
        for (uint32_t i = 0; i < n; ++i) {
            if (m_c.position >= m_c.length) {
                report("unexpected end of datagram after sample " + std::to_string(i) + " of " +
                       std::to_string(n) + "\n");
                throw Abandon{1};
            }
            m_records[i] = NetFlowV5Record{};
            m_c.sample = SFlowSample{};
            if (m_c.version == 5) {
                sampleV5(i);
            } else {
                sampleV2(i);
            }
        }
        return n;
    } catch (const Abandon& abandon) {
        report("caught exception: " + std::to_string(abandon.code) + "\n");
        return 0;
    }
}

void SFlowReader::readHeader() {
    m_c.version = word();
    if (m_c.version != 2 && m_c.version != 4 && m_c.version != 5) decodeError("unexpected datagram version number");
    address(m_c.agentAddressType, m_c.agentAddress);
    if (m_c.version == 5) m_c.subAgentId = word();
    m_c.sequence = word();
    m_c.uptime = word();
    m_c.sampleCount = word();
    // Every sample takes at least 8 bytes: a count beyond what the datagram
    // can hold is a lie that would size the caller's record array.
    if (m_c.sampleCount > m_c.length / 8) decodeError("number of samples exceeds the datagram");
}

void SFlowReader::sampleV5(uint32_t index) {
    SFlowSample& s = m_c.sample;
    s.sampleType = word();
    switch (s.sampleType) {
        case kFlowSample: flowSampleV5(false, index); break;
        case kExpandedFlowSample: flowSampleV5(true, index); break;
        case kCounterSample: counterSampleV5(false); break;
        case kExpandedCounterSample: counterSampleV5(true); break;
        case kRtMetricSample: enterpriseSample(false); break;
        case kRtFlowSample: enterpriseSample(true); break;
        default: skip(word()); break;
    }
}

void SFlowReader::sampleV2(uint32_t index) {
    m_c.sample.sampleType = word();
    switch (m_c.sample.sampleType) {
        case kFlowSample: flowSampleV2(index); break;
        case kCounterSample: counterSampleV2(); break;
        default: decodeError("unexpected sample type");
    }
}

void SFlowReader::flowSampleV5(bool expanded, uint32_t index) {
    SFlowSample& s = m_c.sample;
    const uint32_t sampleLength = word();
    const size_t start = m_c.position;
    s.sequence = word();
    if (expanded) {
        s.sourceClass = word();
        s.sourceIndex = word();
    } else {
        const uint32_t id = word();
        s.sourceClass = id >> 24;
        s.sourceIndex = id & 0x00FFFFFF;
    }
    s.samplingRate = word();
    s.samplePool = word();
    s.drops = word();
    if (expanded) {
        s.inputFormat = word();
        s.input = word();
        s.outputFormat = word();
        s.output = word();
    } else {
        const uint32_t in = word();
        const uint32_t out = word();
        s.inputFormat = in >> 30;
        s.input = in & 0x3FFFFFFF;
        s.outputFormat = out >> 30;
        s.output = out & 0x3FFFFFFF;
    }
    recordsV5("flow_sample_element", &SFlowReader::flowRecordV5);
    checkLength("flow_sample", start, sampleLength);
    build(index);
}

void SFlowReader::recordsV5(const char* element, void (SFlowReader::*record)(uint32_t tag, uint32_t length)) {
    const uint32_t count = word();
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t tag = word();
        const uint32_t length = word();
        const size_t recordStart = m_c.position;
        (this->*record)(tag, length);
        checkLength(element, recordStart, length);
    }
}

void SFlowReader::flowRecordV5(uint32_t tag, uint32_t length) {
    switch (tag) {
        case 1: sampledHeader(); return;
        case 3: case 1023: case 1024: sampledIpv4(); return;
        case 4: case 1025: case 1026: sampledIpv6(); return;
        case 1002: router(); return;
        case 1003: gatewayV5(true); return;
        case 1013:
            word();  // cipher suite
            sampledHeader();
            return;
        case 2100: socket(false); return;
        case 2101: socket(true); return;
        default: break;
    }
    for (const FlowLayout& layout : kFlowLayouts) {
        if (layout.tag == tag) {
            fields(layout.fields);
            return;
        }
    }
    skip(roundUp4(length));
}

void SFlowReader::sampledHeader() {
    SFlowSample& s = m_c.sample;
    s.headerProtocol = word();
    s.frameLength = word();
    if (m_c.version == 5) s.stripped = word();
    s.headerLength = word();
    s.headerOffset = m_c.position;
    skip(roundUp4(s.headerLength));
    if (!decodeSampledHeader(s, m_c.datagram + s.headerOffset, s.headerLength)) {
        report("undefined headerProtocol = " + std::to_string(s.headerProtocol) + "\n");
        throw Abandon{2};
    }
}

void SFlowReader::sampledIpv4() {
    SFlowSample& s = m_c.sample;
    s.frameLength = word();
    s.protocol = word();
    s.sourceType = s.destinationType = 1;
    std::memset(s.source, 0, sizeof s.source);
    std::memset(s.destination, 0, sizeof s.destination);
    bytesInto(s.source, 4);
    bytesInto(s.destination, 4);
    s.sourcePort = word();
    s.destinationPort = word();
    const uint32_t flags = word();
    if (s.protocol == 6) s.tcpFlags = flags;
    s.tos = word();
}

void SFlowReader::sampledIpv6() {
    SFlowSample& s = m_c.sample;
    s.frameLength = word();
    s.protocol = word();
    s.sourceType = s.destinationType = 2;
    bytesInto(s.source, 16);
    bytesInto(s.destination, 16);
    s.sourcePort = word();
    s.destinationPort = word();
    const uint32_t flags = word();
    if (s.protocol == 6) s.tcpFlags = flags;
    word();  // priority
}

void SFlowReader::router() {
    SFlowSample& s = m_c.sample;
    address(s.nextHopType, s.nextHop);
    s.sourceMask = word();
    s.destinationMask = word();
}

void SFlowReader::gatewayV5(bool withNextHop) {
    SFlowSample& s = m_c.sample;
    if (withNextHop) skipAddress();
    s.ownAs = word();
    s.sourceAs = word();
    s.sourcePeerAs = word();
    const uint32_t segments = word();
    uint32_t last = 0;
    for (uint32_t i = 0; i < segments; ++i) {
        word();  // segment type
        const uint32_t n = word();
        need(uint64_t(n) * 4);
        last = 0;
        for (uint32_t j = 0; j < n; ++j) {
            last = word();
            if (i == 0 && j == 0) s.destinationPeerAs = last;
        }
    }
    s.destinationAs = last;
    wordList();  // communities
    word();      // local preference
}

void SFlowReader::gatewayV2() {
    SFlowSample& s = m_c.sample;
    s.ownAs = word();
    s.sourceAs = word();
    s.sourcePeerAs = word();
    const uint32_t n = word();
    need(uint64_t(n) * 4);
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t as = word();
        if (j == 0) s.destinationPeerAs = as;
        s.destinationAs = as;
    }
}

void SFlowReader::socket(bool ipv6) {
    SFlowSample& s = m_c.sample;
    s.protocol = word();
    const size_t n = ipv6 ? 16 : 4;
    s.sourceType = s.destinationType = ipv6 ? 2 : 1;
    std::memset(s.source, 0, sizeof s.source);
    std::memset(s.destination, 0, sizeof s.destination);
    bytesInto(s.source, n);
    bytesInto(s.destination, n);
    word();  // local port
    word();  // remote port
}

void SFlowReader::counterSampleV5(bool expanded) {
    const uint32_t sampleLength = word();
    const size_t start = m_c.position;
    m_c.sample.sequence = word();
    if (expanded) {
        m_c.sample.sourceClass = word();
        m_c.sample.sourceIndex = word();
    } else {
        word();
    }
    recordsV5("counters_sample_element", &SFlowReader::counterRecordV5);
    checkLength("counters_sample", start, sampleLength);
}

void SFlowReader::counterRecordV5(uint32_t tag, uint32_t length) {
    switch (tag) {
        case 10: {  // SFP optical module: four words, then the lanes
            skip(12);
            word();
            const uint32_t lanes = word();
            skip(uint64_t(lanes) * 40);
            return;
        }
        case 1005: string(); return;
        case 2000:
            string();
            skip(16);
            word();
            word();
            string();
            return;
        case 2001: {
            const uint32_t adapters = word();
            for (uint32_t a = 0; a < adapters; ++a) {
                word();
                const uint32_t macs = word();
                skip(uint64_t(macs) * 8);
            }
            return;
        }
        case 2003: skip(length >= 69 ? 80 : 68); return;
        case 2105: string(); string(); string(); return;
        case 2106: skip(length > 100 ? 108 : 100); return;
        case 2202: string(); skip(44); return;
        default: break;
    }
    for (const CounterLayout& layout : kCounterLayouts) {
        if (layout.tag == tag) {
            skip(layout.bytes);
            return;
        }
    }
    skip(roundUp4(length));
}

void SFlowReader::enterpriseSample(bool flows) {
    const uint32_t sampleLength = word();
    const size_t start = m_c.position;
    string();  // data source
    if (flows) {
        m_c.sample.samplingRate = word();
        m_c.sample.samplePool = word();
    }
    const uint32_t count = word();
    for (uint32_t i = 0; i < count; ++i) {
        string();  // name
        const uint32_t type = word();
        if (!flows) {
            switch (type) {
                case 0: string(); break;
                case 1: case 3: case 5: word(); break;
                case 2: case 4: case 6: doubleWord(); break;
                default: throw Abandon{2};
            }
        } else {
            switch (type) {
                case 0: string(); break;
                case 1: skip(8); break;
                case 2: skip(4); break;
                case 3: skip(16); break;
                case 4: case 6: word(); break;
                case 5: case 7: doubleWord(); break;
                default: throw Abandon{2};
            }
        }
    }
    checkLength(flows ? "rtflow_sample" : "rtmetric_sample", start, sampleLength);
}

void SFlowReader::flowSampleV2(uint32_t index) {
    SFlowSample& s = m_c.sample;
    s.sequence = word();
    const uint32_t id = word();
    s.sourceClass = id >> 24;
    s.sourceIndex = id & 0x00FFFFFF;
    s.samplingRate = word();
    s.samplePool = word();
    s.drops = word();
    s.input = word();
    s.output = word();
    switch (word()) {
        case 1: sampledHeader(); break;
        case 2: sampledIpv4(); break;
        case 3: sampledIpv6(); break;
        default: decodeError("unexpected packet_data_tag");
    }
    const uint32_t extended = word();
    for (uint32_t e = 0; e < extended; ++e) {
        switch (word()) {
            case 1: fields("wwww"); break;
            case 2: router(); break;
            case 3:
                if (m_c.version == 4) {
                    gatewayV5(false);
                } else {
                    gatewayV2();
                }
                break;
            case 4: fields("ss"); break;
            case 5: fields("ws"); break;
            default: decodeError("unrecognized extended data tag");
        }
    }
    build(index);
}

void SFlowReader::counterSampleV2() {
    word();  // sequence
    word();  // source id
    word();  // counter sampling interval
    static constexpr uint32_t kGeneric = 88;
    switch (word()) {
        case 1: case 4: case 6: skip(kGeneric); break;
        case 2: skip(kGeneric + 52); break;
        case 3: skip(kGeneric + 72); break;
        case 5: skip(kGeneric + 80); break;
        case 7: skip(28); break;
        default: decodeError("unknown stats version");
    }
}

void SFlowReader::build(uint32_t index) {
    const SFlowSample& s = m_c.sample;
    if (s.fragmentOffset != 0) return;
    NetFlowV5Record& record = m_records[index];
    const uint32_t now = static_cast<uint32_t>(m_c.nowSeconds);
    const uint32_t uptime = static_cast<uint32_t>((m_c.nowSeconds % 86400) * 1000);
    uint32_t octets;
    if (s.udpLength != 0) {
        octets = s.udpLength;
    } else {
        // A frame shorter than what the exporter says it stripped is
        // nonsense: no bytes rather than four thousand million.
        const uint64_t taken = uint64_t(s.stripped) + (s.gotIpv4 ? s.ipv4Offset : 0);
        octets = s.frameLength > taken ? static_cast<uint32_t>(s.frameLength - taken) : 0;
    }
    NetFlowV5Header header;
    header.count = 1;
    header.sysUptimeMs = uptime;
    header.unixSecs = now;
    header.flowSequence = m_flowSequence++;
    NetFlowV5Flow flow;
    flow.srcaddr = ipv4Of(s.source);
    flow.dstaddr = ipv4Of(s.destination);
    flow.nexthop = ipv4Of(s.nextHop);
    flow.input = static_cast<uint16_t>(s.input);
    flow.output = static_cast<uint16_t>(s.output);
    flow.dPkts = 1;
    flow.dOctets = octets;
    flow.first = flow.last = uptime;
    flow.srcport = static_cast<uint16_t>(s.sourcePort);
    flow.dstport = static_cast<uint16_t>(s.destinationPort);
    flow.tcpFlags = static_cast<uint8_t>(s.tcpFlags);
    flow.prot = static_cast<uint8_t>(s.protocol);
    flow.tos = static_cast<uint8_t>(s.tos);
    flow.srcAs = static_cast<uint16_t>(s.sourceAs);
    flow.dstAs = static_cast<uint16_t>(s.destinationAs);
    flow.srcMask = static_cast<uint8_t>(s.sourceMask);
    flow.dstMask = static_cast<uint8_t>(s.destinationMask);
    // Sampling interval 0, as on the aggregated path: receivers scale by the
    // multiplier at the end of the record.
    PacketWriter out(record.bytes, NetFlowV5Record::kDatagramSize);
    header.write(out);
    flow.write(out);
    record.setSamplingMultiplier(s.samplingRate);
}

}  // namespace

uint32_t NetFlowV5Record::samplingMultiplier() const {
    uint32_t rate;
    std::memcpy(&rate, bytes + kMultiplierOffset, sizeof rate);
    return rate;
}

void NetFlowV5Record::setSamplingMultiplier(uint32_t rate) { std::memcpy(bytes + kMultiplierOffset, &rate, sizeof rate); }

uint32_t SFlowDecoder::decode(SFlowSampleContext& context, NetFlowV5Record* records) {
    return SFlowReader(context, records, m_flowSequence).run();
}
