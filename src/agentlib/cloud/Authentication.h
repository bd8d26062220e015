#pragma once
// Proof of the tenant secret without sending it: the signed request token
// (HTTP Basic user name of the cloud requests) and the challenge response of
// the secondary links, both HMAC-SHA256; and the process's random bytes.
// Nothing here logs a secret, a token or a response.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Auth {

// "1-" nonce "-" time "-" signature: 16 random bytes as 32 lowercase hex
// digits, the current time in milliseconds since 1970 as lowercase hex without
// leading zeros, and HMAC-SHA256(secret, nonce text + time text) as 64
// lowercase hex digits.
std::string signedToken(const std::string& secret);

// The token for a given nonce and time; signedToken draws the nonce and reads
// the clock, then calls this.
std::string signedToken(const std::string& secret, const unsigned char (&nonce)[16], uint64_t millisSince1970);

// The bare HMAC-SHA256 of the challenge bytes under the secret (32 bytes). A
// challenge under 32 bytes draws a warning and is answered regardless.
std::vector<unsigned char> computeResponse(const std::string& secret, std::string_view challenge);

// HMAC-SHA256(key, data), 32 bytes.
std::vector<unsigned char> hmacSha256(std::string_view key, std::string_view data);

// Fills the buffer from the kernel's random source. Never returns with fewer
// bytes than asked: when no cryptographic source answers, the process ends
// rather than going on with predictable bytes.
void randomBytes(void* buffer, std::size_t count);

// 8 random bytes as a signed integer in host byte order.
int64_t randomInt64();

// 4 random bytes.
uint32_t randomInt();

// Lowercase hexadecimal, two digits per byte.
std::string toHex(const unsigned char* data, std::size_t size);

} // namespace Auth
