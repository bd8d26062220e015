// HMAC-SHA256, the signed token and the random source. Expected values come
// from RFC 4231 and from OpenSSL's own HMAC(), never from the code under test.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/MySHA256Engine.h"
#include "CapturingLogger.h"
#include "WallClock.h"

namespace {

std::string bytes(std::size_t count, unsigned char value) {
    return std::string(count, static_cast<char>(value));
}

std::string hex(const std::vector<unsigned char>& data) {
    return Auth::toHex(data.data(), data.size());
}

// HMAC-SHA256 by OpenSSL's one-shot call: the independent reference.
std::string opensslHmacHex(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return Auth::toHex(out, length);
}

struct Rfc4231Case {
    const char* name;
    std::string key;
    std::string data;
    std::string expectedHex; // case 5 is given truncated to 128 bits
};

std::string rfcKey4() {
    std::string key;
    for (int i = 1; i <= 25; ++i) {
        key += static_cast<char>(i);
    }
    return key;
}

const std::vector<Rfc4231Case>& rfc4231Cases() {
    static const std::vector<Rfc4231Case> cases = {
        {"case1", bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case3", bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case4", rfcKey4(), bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case5", bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"case6", bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case7", bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    return cases;
}

const std::regex& tokenPattern() {
    static const std::regex pattern("^1-([0-9a-f]{32})-([1-9a-f][0-9a-f]*)-([0-9a-f]{64})$");
    return pattern;
}

} // namespace

TEST(Sha256EngineTest, DigestsEqualOpenSslsAndResetStartsOver) {
    MySHA256Engine engine;
    EXPECT_EQ(engine.digestLength(), 32u);
    engine.update(std::string("abc"));
    std::vector<unsigned char> first = engine.digest();
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, expected);
    EXPECT_EQ(hex(first), Auth::toHex(expected, sizeof(expected)));

    engine.reset();
    engine.update(std::string("a"));
    engine.update(std::string("bc"));
    EXPECT_EQ(engine.digest(), first);

    engine.reset();
    EXPECT_EQ(hex(engine.digest()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256Test, MatchesTheRfc4231Vectors) {
    for (const Rfc4231Case& c : rfc4231Cases()) {
        SCOPED_TRACE(c.name);
        std::string response = hex(Auth::computeResponse(c.key, c.data));
        ASSERT_EQ(response.size(), 64u);
        EXPECT_EQ(response.substr(0, c.expectedHex.size()), c.expectedHex);
        EXPECT_EQ(hex(Auth::hmacSha256(c.key, c.data)), response);
    }
}

TEST(HmacSha256Test, KeyOverOneBlockActsAsItsDigest) {
    std::string longKey(100, 'k');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(longKey.data()), longKey.size(), digest);
    std::string digestKey(reinterpret_cast<const char*>(digest), sizeof(digest));
    EXPECT_EQ(Auth::hmacSha256(longKey, "data"), Auth::hmacSha256(digestKey, "data"));
}

TEST(HmacSha256Test, EmptyKeyAndEmptyDataGiveTheReferenceDigest) {
    EXPECT_EQ(hex(Auth::hmacSha256("", "")), opensslHmacHex("", ""));
    EXPECT_EQ(hex(Auth::hmacSha256(std::string_view(), std::string_view())), opensslHmacHex("", ""));
    EXPECT_EQ(hex(Auth::computeResponse("", std::string(32, 'c'))), opensslHmacHex("", std::string(32, 'c')));
}

TEST(ChallengeResponseTest, BinaryChallengeBytesAreSignedAsGiven) {
    std::string challenge("\x00\xff\x00\x10", 4);
    challenge += std::string(28, '\0');
    EXPECT_EQ(hex(Auth::computeResponse("tenant-secret", challenge)), opensslHmacHex("tenant-secret", challenge));
}

TEST(ChallengeResponseTest, ShortChallengeWarnsWithTheSizesAndIsAnswered) {
    ScopedCapturingLogger capture;
    std::vector<unsigned char> response = Auth::computeResponse("s3cr3t-value", std::string(16, 'x'));
    EXPECT_EQ(response.size(), 32u);
    const auto lines = capture->entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].text, "Challenge size 16 must be >= 32");
    EXPECT_EQ(lines[0].text.find("s3cr3t-value"), std::string::npos);
}

TEST(ChallengeResponseTest, FullSizeChallengeLogsNothing) {
    ScopedCapturingLogger capture;
    EXPECT_EQ(Auth::computeResponse("secret", std::string(32, 'x')).size(), 32u);
    EXPECT_EQ(Auth::computeResponse("secret", std::string(64, 'x')).size(), 32u);
    EXPECT_TRUE(capture->lines().empty());
}

TEST(SignedTokenTest, HasTheFourFieldsAndACurrentTime) {
    uint64_t before = static_cast<uint64_t>(wallClockMillis());
    std::string token = Auth::signedToken("tenant-secret");
    uint64_t after = static_cast<uint64_t>(wallClockMillis());

    std::smatch fields;
    ASSERT_TRUE(std::regex_match(token, fields, tokenPattern())) << token;
    EXPECT_EQ(std::count(token.begin(), token.end(), '-'), 3);
    EXPECT_EQ(token.size(), 100u + fields[2].length());
    uint64_t millis = std::stoull(fields[2].str(), nullptr, 16);
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    EXPECT_EQ(fields[3].str(), opensslHmacHex("tenant-secret", fields[1].str() + fields[2].str()));
    EXPECT_EQ(token.find("tenant-secret"), std::string::npos);
}

TEST(SignedTokenTest, FormatsGivenNonceAndTimeExactly) {
    const unsigned char nonce[16] = {0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xfe, 0xff,
                                     0x00, 0x00, 0x05, 0x50, 0xab, 0xcd, 0xef, 0x09};
    struct Case {
        uint64_t millis;
        const char* timeText;
    };
    for (Case c : {Case{0, "0"}, Case{1, "1"}, Case{0x10, "10"}, Case{1799999999999ull, "1a3185c4fff"},
                   Case{0xffffffffffffffffull, "ffffffffffffffff"}}) {
        SCOPED_TRACE(c.timeText);
        std::string token = Auth::signedToken("k", nonce, c.millis);
        std::string nonceText = "00010a107f80feff00000550abcdef09";
        std::string expected = std::string("1-") + nonceText + "-" + c.timeText + "-"
                               + opensslHmacHex("k", nonceText + c.timeText);
        EXPECT_EQ(token, expected);
    }
}

TEST(SignedTokenTest, SignatureDependsOnSecretNonceAndTime) {
    unsigned char nonce[16] = {};
    std::string base = Auth::signedToken("secret", nonce, 1000);
    EXPECT_NE(Auth::signedToken("secreT", nonce, 1000).substr(base.size() - 64), base.substr(base.size() - 64));
    EXPECT_NE(Auth::signedToken("secret", nonce, 1001).substr(base.size() - 64), base.substr(base.size() - 64));
    nonce[15] = 1;
    EXPECT_NE(Auth::signedToken("secret", nonce, 1000).substr(base.size() - 64), base.substr(base.size() - 64));
}

TEST(SignedTokenTest, LongAndEmptySecretsGiveValidTokens) {
    unsigned char nonce[16] = {1, 2, 3};
    std::string longSecret(200, 's');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(longSecret.data()), longSecret.size(), digest);
    std::string digestKey(reinterpret_cast<const char*>(digest), sizeof(digest));
    EXPECT_EQ(Auth::signedToken(longSecret, nonce, 77), Auth::signedToken(digestKey, nonce, 77));

    std::string token = Auth::signedToken("");
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(token, fields, tokenPattern())) << token;
    EXPECT_EQ(fields[3].str(), opensslHmacHex("", fields[1].str() + fields[2].str()));
}

TEST(SignedTokenTest, TokensInTheSameMillisecondDiffer) {
    std::set<std::string> nonces;
    std::set<std::string> signatures;
    for (int i = 0; i < 200; ++i) {
        std::smatch fields;
        std::string token = Auth::signedToken("same-secret");
        ASSERT_TRUE(std::regex_match(token, fields, tokenPattern()));
        nonces.insert(fields[1].str());
        signatures.insert(fields[3].str());
    }
    EXPECT_EQ(nonces.size(), 200u);
    EXPECT_EQ(signatures.size(), 200u);
}

TEST(RandomBytesTest, FillsExactlyTheRequestedBytes) {
    std::vector<unsigned char> buffer(64 + 2, 0x5a);
    Auth::randomBytes(buffer.data() + 1, 64);
    EXPECT_EQ(buffer.front(), 0x5a);
    EXPECT_EQ(buffer.back(), 0x5a);
    Auth::randomBytes(buffer.data(), 0); // nothing asked, nothing touched
    EXPECT_EQ(buffer.front(), 0x5a);
}

TEST(RandomBytesTest, DrawsDoNotRepeat) {
    std::set<std::string> draws;
    for (int i = 0; i < 1000; ++i) {
        unsigned char buffer[16];
        Auth::randomBytes(buffer, sizeof(buffer));
        draws.insert(Auth::toHex(buffer, sizeof(buffer)));
    }
    EXPECT_EQ(draws.size(), 1000u);

    std::set<int64_t> ids;
    std::set<uint32_t> ints;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(Auth::randomInt64());
        ints.insert(Auth::randomInt());
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_GT(ints.size(), 990u); // 32-bit values: a collision among 1000 is possible but rare
}

TEST(RandomBytesTest, RequestLargerThanOneKernelReadIsFilledToTheEnd) {
    // The kernel hands out at most 32 MiB - 1 per call; the tail must not keep
    // the buffer's old content.
    const std::size_t size = (32u << 20) + 4096;
    std::vector<unsigned char> buffer(size, 0);
    Auth::randomBytes(buffer.data(), size);
    std::size_t zeroTail = static_cast<std::size_t>(
        std::count(buffer.end() - 4096, buffer.end(), static_cast<unsigned char>(0)));
    EXPECT_LT(zeroTail, 100u); // about 16 expected
}
