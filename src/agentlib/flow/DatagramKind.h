#pragma once
// What a flow datagram is, from its first bytes alone: the collector's
// version sniffing. Free of actors; reads nothing past `length`.

#include <cstddef>
#include <cstdint>

enum class DatagramKind { Unknown, Sflow, NetflowV5, NetflowV9, Ipfix };

// sFlow when the first 32 bits read 2, 4 or 5; else NetFlow v5 (24 bytes or
// more), v9 or IPFIX (20 bytes or more) by the first 16 bits; else Unknown.
DatagramKind sniffDatagram(const uint8_t* data, size_t length);
