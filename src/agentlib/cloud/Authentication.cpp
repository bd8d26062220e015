#include "agentlib/cloud/Authentication.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/random.h>

#include <openssl/rand.h>

#include <Poco/HMACEngine.h>

#include "agentlib/cloud/MySHA256Engine.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Log.h"

namespace Auth {

namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMinChallengeBytes = 32;

// Digits of a number in lowercase hex, no leading zeros ("0" for zero).
std::string hexNumber(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[16];
    std::size_t start = sizeof(text);
    do {
        text[--start] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return std::string(text + start, sizeof(text) - start);
}

uint64_t nowMillis() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(micros) / 1000;
}

// getrandom may deliver fewer bytes than asked (signals, very large
// requests), so it is called until the buffer is full.
bool fillFromKernel(unsigned char* out, std::size_t count) {
    while (count > 0) {
        ssize_t got = getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool fillFromOpenSsl(unsigned char* out, std::size_t count) {
    while (count > 0) {
        int chunk = count > 1 << 20 ? 1 << 20 : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1) {
            return false;
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
    return true;
}

} // namespace

std::string toHex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return text;
}

std::vector<unsigned char> hmacSha256(std::string_view key, std::string_view data) {
    // Poco copies the key with memcpy, which must not see a null pointer.
    static const char kNoKey = 0;
    Poco::HMACEngine<MySHA256Engine> engine(key.empty() ? &kNoKey : key.data(), key.size());
    engine.update(data.data(), data.size());
    const Poco::DigestEngine::Digest& digest = engine.digest();
    return std::vector<unsigned char>(digest.begin(), digest.end());
}

std::string signedToken(const std::string& secret, const unsigned char (&nonce)[16], uint64_t millisSince1970) {
    std::string nonceText = toHex(nonce, kNonceBytes);
    std::string timeText = hexNumber(millisSince1970);

    Poco::HMACEngine<MySHA256Engine> engine(secret.data(), secret.size());
    engine.update(nonceText);
    engine.update(timeText);
    const Poco::DigestEngine::Digest& signature = engine.digest();

    std::string token;
    token.reserve(2 + nonceText.size() + 1 + timeText.size() + 1 + 2 * signature.size());
    token += "1-";
    token += nonceText;
    token += '-';
    token += timeText;
    token += '-';
    token += toHex(signature.data(), signature.size());
    return token;
}

std::string signedToken(const std::string& secret) {
    unsigned char nonce[kNonceBytes];
    randomBytes(nonce, sizeof(nonce));
    return signedToken(secret, nonce, nowMillis());
}

std::vector<unsigned char> computeResponse(const std::string& secret, std::string_view challenge) {
    if (challenge.size() < kMinChallengeBytes) {
        log(4, "Challenge size " + std::to_string(challenge.size()) + " must be >= "
                   + std::to_string(kMinChallengeBytes));
    }
    return hmacSha256(secret, challenge);
}

void randomBytes(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (fillFromKernel(out, count)) {
        return;
    }
    // Kernels without getrandom: OpenSSL's generator, itself seeded by the kernel.
    SYSTEM_ASSERT(fillFromOpenSsl(out, count));
}

int64_t randomInt64() {
    int64_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

uint32_t randomInt() {
    uint32_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

} // namespace Auth
