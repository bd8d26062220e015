#include "agentlib/flow/NetFlowV5.h"

#include "agentlib/core/PacketReader.h"
#include "agentlib/core/PacketWriter.h"

void NetFlowV5Header::write(PacketWriter& out) const {
    out.writeU16(5);
    out.writeU16(count);
    out.writeU32(sysUptimeMs);
    out.writeU32(unixSecs);
    out.writeU32(unixNsecs);
    out.writeU32(flowSequence);
    out.writeU8(0);   // engine type
    out.writeU8(0);   // engine id
    out.writeU16(0);  // sampling interval
}

NetFlowV5Flow NetFlowV5Flow::fromWire(const uint8_t* bytes) {
    PacketReader in(0, bytes, kSize);
    NetFlowV5Flow f;
    f.srcaddr = in.readU32();
    f.dstaddr = in.readU32();
    f.nexthop = in.readU32();
    f.input = in.readU16();
    f.output = in.readU16();
    f.dPkts = in.readU32();
    f.dOctets = in.readU32();
    f.first = in.readU32();
    f.last = in.readU32();
    f.srcport = in.readU16();
    f.dstport = in.readU16();
    f.pad1 = in.readU8();
    f.tcpFlags = in.readU8();
    f.prot = in.readU8();
    f.tos = in.readU8();
    f.srcAs = in.readU16();
    f.dstAs = in.readU16();
    f.srcMask = in.readU8();
    f.dstMask = in.readU8();
    f.pad2 = in.readU16();
    return f;
}

void NetFlowV5Flow::write(PacketWriter& out) const {
    out.writeU32(srcaddr);
    out.writeU32(dstaddr);
    out.writeU32(nexthop);
    out.writeU16(input);
    out.writeU16(output);
    out.writeU32(dPkts);
    out.writeU32(dOctets);
    out.writeU32(first);
    out.writeU32(last);
    out.writeU16(srcport);
    out.writeU16(dstport);
    out.writeU8(pad1);
    out.writeU8(tcpFlags);
    out.writeU8(prot);
    out.writeU8(tos);
    out.writeU16(srcAs);
    out.writeU16(dstAs);
    out.writeU8(srcMask);
    out.writeU8(dstMask);
    out.writeU16(pad2);
}

std::string NetFlowV5Flow::key() const {
    return std::to_string(srcaddr) + "-" + std::to_string(dstaddr) + "-" + std::to_string(srcport) + "-" +
           std::to_string(dstport) + "-" + std::to_string(prot);
}
