#pragma once
// The two socket outcomes that non-blocking sockets meet all the time and that
// are never logged: "would block" and "reset by the peer". On Linux a reset
// also shows as a broken pipe on send and, for UDP, as a refused port
// reported by an earlier datagram.

#include <string>

// EAGAIN / EWOULDBLOCK.
bool isWouldBlock(int code);
// ECONNRESET, EPIPE.
bool isConnectionReset(int code);
// isConnectionReset, or ECONNREFUSED (ICMP port unreachable on a UDP socket).
bool isUdpPeerGone(int code);
// "(" + the system's text for the code + ")", as log lines append it.
std::string socketErrorSuffix(int code);
// "<what> failed with code <code> (<the system's text>)".
std::string socketFailureText(const std::string& what, int code);
