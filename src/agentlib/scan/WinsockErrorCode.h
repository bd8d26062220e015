#pragma once
// The cloud reads ping failure codes with their Winsock meanings; the codes
// of this platform's socket errors are mapped to those numbers in one place.

// The Winsock number for a socket error number of this platform; codes
// without a counterpart pass through unchanged.
int winsockErrorCode(int errnoCode);

// Codes this worker reports on its own.
inline constexpr int kWsaEAccess = 10013;   // no right to send (no raw socket)
inline constexpr int kWsaEInvalid = 10022;  // a request the worker cannot serve
