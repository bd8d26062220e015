#pragma once
// Turns one sFlow datagram (versions 2, 4 and 5) into NetFlow v5 records,
// one per sample, so that sFlow exporters can be counted, limited,
// aggregated and forwarded like NetFlow v5 exporters. Free of actors and
// configuration: the only outside effect is the report lines written to the
// context's error stream (standard error unless the caller says otherwise);
// the flow sequence of the records belongs to the decoder that built them.
//
// Every read is checked against the end of the datagram first; a datagram
// that cannot be read is abandoned with a result of 0, never read past.

#include <cstddef>
#include <cstdint>
#include <iosfwd>

// What the decoder keeps of one sample while it reads it; cleared at the
// start of every sample. Only some of it reaches the record, the rest keeps
// the read position right and helps a reader of the code follow the wire.
struct SFlowSample {
    uint32_t sampleType = 0;
    uint32_t sequence = 0;
    uint32_t sourceClass = 0, sourceIndex = 0;
    uint32_t samplingRate = 0, samplePool = 0, drops = 0;
    uint32_t inputFormat = 0, input = 0, outputFormat = 0, output = 0;

    // The sampled packet header record.
    uint32_t headerProtocol = 0, frameLength = 0, stripped = 0, headerLength = 0;
    size_t headerOffset = 0;  // of the header bytes within the datagram
    bool gotIpv4 = false, gotIpv6 = false;
    uint32_t ipv4Offset = 0, ipv6Offset = 0;  // within the header bytes

    uint32_t ethernetType = 0;
    uint8_t sourceMac[6] = {}, destinationMac[6] = {};
    uint32_t inputVlan = 0, outputVlan = 0;

    // Addresses: type 1 (IPv4, first 4 bytes used) or 2 (IPv6).
    uint32_t sourceType = 0, destinationType = 0;
    uint8_t source[16] = {}, destination[16] = {};
    uint32_t protocol = 0, tos = 0, ttl = 0;
    uint32_t sourcePort = 0, destinationPort = 0, tcpFlags = 0, udpLength = 0;
    uint32_t fragmentOffset = 0;

    uint32_t nextHopType = 0;
    uint8_t nextHop[16] = {};
    uint32_t sourceMask = 0, destinationMask = 0;
    uint32_t ownAs = 0, sourceAs = 0, sourcePeerAs = 0, destinationAs = 0, destinationPeerAs = 0;
};

// One datagram's decoding state, value-initialised by the caller, who sets
// the datagram, its length and the exporter's address, and reused for both
// passes of SFlowDecoder::decode.
struct SFlowSampleContext {
    const uint8_t* datagram = nullptr;
    uint32_t length = 0;
    uint32_t sourceAddressType = 0;  // 1: IPv4
    uint8_t sourceAddress[4] = {};   // network order; used in reports only

    // Where reports go: nullptr is standard error. With suppressReports set
    // nothing is written (the caller's rate limit); `reported` tells the
    // caller whether this call wrote anything.
    std::ostream* errors = nullptr;
    bool suppressReports = false;
    bool reported = false;

    // Kept by the decoder.
    size_t position = 0;
    int64_t nowSeconds = 0;
    uint32_t version = 0;
    uint32_t agentAddressType = 0;
    uint8_t agentAddress[16] = {};
    uint32_t subAgentId = 0, sequence = 0, uptime = 0, sampleCount = 0;
    SFlowSample sample;
};

// 172 bytes: a NetFlow v5 export datagram of one record (bytes 0 to 71,
// network order), zero filler, and at 168 the sample's sampling rate in the
// host's own byte order. All zero for a sample that gave no flow.
struct NetFlowV5Record {
    static constexpr size_t kSize = 172;
    static constexpr size_t kDatagramSize = 72;
    static constexpr size_t kMultiplierOffset = 168;

    uint8_t bytes[kSize] = {};

    uint16_t version() const { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
    uint32_t samplingMultiplier() const;
    void setSamplingMultiplier(uint32_t rate);
    // Version 5 and a multiplier: the record carries a flow.
    bool usable() const { return version() == 5 && samplingMultiplier() != 0; }
};
static_assert(sizeof(NetFlowV5Record) == NetFlowV5Record::kSize);

// One collector's sFlow decoding: the datagram-to-datagram state, which is
// the NetFlow v5 flow sequence of the records it builds (from 0, one per
// record). Each collector numbers its own records, so that a receiver sees
// one unbroken sequence per collector whatever other tenants' collectors in
// the process decode; a decoder is used from its collector's thread only.
class SFlowDecoder {
public:
    // With records == nullptr: reads the datagram header and returns its
    // sample count (0 when the header is malformed, of another version, or
    // counts more samples than the datagram can hold). With `records`, an
    // array of that many zeroed records: decodes every sample into the record
    // of its index and returns the count again, or 0 when the decode was
    // abandoned part way (the records before the failing sample are kept).
    uint32_t decode(SFlowSampleContext& context, NetFlowV5Record* records);

    // The flow sequence of the next record built.
    uint32_t flowSequence() const { return m_flowSequence; }

private:
    uint32_t m_flowSequence = 0;
};
