#pragma once
// Decodes the first bytes of a sampled packet, as an sFlow sampled header
// record carries them, down to its IPv4 or IPv6 header and the TCP, UDP or
// ICMP header behind it, filling the packet fields of the sample. Reads
// only inside the header bytes; a header it cannot follow (too short, not
// IP, a kind it does not decode) leaves the fields as they were.

#include <cstddef>
#include <cstdint>

#include "agentlib/flow/SFlowDecoder.h"

// The header bytes of `sample` (its headerProtocol says what they start
// with). False only for a header protocol that sFlow does not define (0 or
// above 17): the caller abandons the datagram.
bool decodeSampledHeader(SFlowSample& sample, const uint8_t* header, size_t length);
