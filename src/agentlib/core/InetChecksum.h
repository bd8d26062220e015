#pragma once
// The Internet checksum (RFC 1071) of ICMP headers.

// Sums the buffer's 16-bit words as they lie in memory (an odd last byte
// takes the word's first position), folds and complements. The low 16 bits,
// stored in memory order, are the header's checksum field. length <= 0 gives
// 0xFFFF.
int inetChecksum(const void* buffer, int length);
