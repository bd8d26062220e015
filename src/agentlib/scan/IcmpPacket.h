#pragma once
// The ICMP requests the ping worker sends and what it reads from replies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

enum class IcmpKind { Echo = 0, Timestamp = 1, Mask = 2 };

// Request type of a kind: 8, 13 or 17.
int icmpRequestType(IcmpKind kind);

// One request: type, code 0, checksum, identifier (host byte order, as the
// replies are read back), sequence 0, the kind's payload. Returns the length
// (12 or 20) written into `buffer`.
size_t buildIcmpRequest(IcmpKind kind, uint16_t identifier, std::array<unsigned char, 20>& buffer);

// Type, code, identifier and sequence of a received datagram; all -1 when
// it is too short to carry them.
struct IcmpHeader {
    int type = -1;
    int code = -1;
    int identifier = -1;
    int sequence = -1;
    // An error message (unreachable, time exceeded, …) quotes the head of the
    // datagram it is about: for a quoted ICMP message its type and
    // identifier, else -1. Read only with the IPv4 header (raw sockets).
    int quotedType = -1;
    int quotedIdentifier = -1;
};
// `withIpHeader`: the datagram starts with the IPv4 header (raw sockets);
// ping sockets hand over the ICMP message alone.
IcmpHeader parseIcmpHeader(const unsigned char* data, size_t length, bool withIpHeader);

// "ICMP <direction> <ip> <type>[ (<name>)] <code>[ (<name>)]".
std::string icmpLogLine(const std::string& direction, const std::string& ip, int type, int code);

// Request types: the ones this system sends itself (looped back on local
// targets), and any host may send unasked.
bool isIcmpRequestType(int type);
// Types that answer those requests: echo, timestamp and address mask replies.
bool isIcmpReplyType(int type);
// Error types, which quote the datagram they are about: destination
// unreachable, source quench, redirect, time exceeded, parameter problem.
bool isIcmpErrorType(int type);
