#pragma once
// The cloud's side of the signed request token, written against OpenSSL's
// HMAC() so that it shares no code with the collector's own implementation.

#include <cstdint>
#include <string>
#include <string_view>

namespace cloudsim {

// HMAC-SHA256(key, data) by OpenSSL's one-shot call: 32 raw bytes.
std::string opensslHmacSha256(std::string_view key, std::string_view data);

struct TokenCheck {
    bool valid = false;
    std::string problem; // empty when valid
    std::string nonce;   // the nonce text, when the format was right
    int64_t millis = 0;
};

// Checks "1-<32 hex>-<hex ms, no leading zero>-<64 hex>", all lowercase, the
// signature over nonce text + time text under `secret`, and the time within
// `maxSkewMs` of `nowMillis`.
TokenCheck checkSignedToken(const std::string& token, const std::string& secret, int64_t nowMillis,
                            int64_t maxSkewMs);

// The token and password of "Authorization: Basic ..." (empty when absent or
// not Basic).
bool basicCredentials(const std::string& authorization, std::string& user, std::string& password);

// Builds a token without the collector's code, for clients in tests.
std::string makeSignedToken(const std::string& secret, const std::string& nonceHex, int64_t millis);

} // namespace cloudsim
