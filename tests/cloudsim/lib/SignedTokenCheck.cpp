#include "cloudsim/lib/SignedTokenCheck.h"

#include <regex>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <Poco/Base64Decoder.h>
#include <Poco/String.h>

namespace cloudsim {

namespace {

std::string lowerHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0xF];
    }
    return text;
}

std::string hexMillis(int64_t millis) {
    std::ostringstream text;
    text << std::hex << millis;
    return text.str();
}

} // namespace

std::string opensslHmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const char kEmpty = 0;
    const char* keyBytes = key.empty() ? &kEmpty : key.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.empty() ? &kEmpty : data.data());
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), bytes, data.size(), out,
             &length) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

TokenCheck checkSignedToken(const std::string& token, const std::string& secret, int64_t nowMillis,
                            int64_t maxSkewMs) {
    static const std::regex pattern("^1-([0-9a-f]{32})-([1-9a-f][0-9a-f]{0,15})-([0-9a-f]{64})$");
    TokenCheck check;
    std::smatch fields;
    if (!std::regex_match(token, fields, pattern)) {
        check.problem = "token format";
        return check;
    }
    check.nonce = fields[1].str();
    check.millis = static_cast<int64_t>(std::stoull(fields[2].str(), nullptr, 16));
    std::string expected = lowerHex(opensslHmacSha256(secret, fields[1].str() + fields[2].str()));
    std::string given = fields[3].str();
    if (expected.size() != given.size() || CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) {
        check.problem = "token signature";
        return check;
    }
    int64_t skew = check.millis - nowMillis;
    if (skew > maxSkewMs || -skew > maxSkewMs) {
        check.problem = "token time";
        return check;
    }
    check.valid = true;
    return check;
}

bool basicCredentials(const std::string& authorization, std::string& user, std::string& password) {
    user.clear();
    password.clear();
    std::string value = Poco::trim(authorization);
    const std::string scheme = "basic ";
    if (value.size() < scheme.size() || Poco::icompare(value.substr(0, scheme.size()), scheme) != 0) {
        return false;
    }
    std::istringstream encoded(Poco::trim(value.substr(scheme.size())));
    Poco::Base64Decoder decoder(encoded);
    std::string decoded;
    try {
        decoded.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return false;
    }
    auto colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::string makeSignedToken(const std::string& secret, const std::string& nonceHex, int64_t millis) {
    std::string timeText = hexMillis(millis);
    return "1-" + nonceHex + "-" + timeText + "-" + lowerHex(opensslHmacSha256(secret, nonceHex + timeText));
}

} // namespace cloudsim
