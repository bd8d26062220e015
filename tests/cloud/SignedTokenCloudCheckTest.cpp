// The collector's token as the cloud sees it: checked by the test cloud's
// own OpenSSL HMAC, never by the collector's code.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentlib/cloud/Authentication.h"
#include "cloudsim/lib/SignedTokenCheck.h"
#include "WallClock.h"

TEST(SignedTokenCloudCheckTest, TokensVerifyUnderTheirSecretOnly) {
    for (const std::string& secret : std::vector<std::string>{"", "k", "tenant-secret", std::string(65, 'x'), std::string(300, '\xfe')}) {
        std::string token = Auth::signedToken(secret);
        cloudsim::TokenCheck check = cloudsim::checkSignedToken(token, secret, wallClockMillis(), 300000);
        EXPECT_TRUE(check.valid) << check.problem;
        EXPECT_EQ(check.nonce.size(), 32u);
        EXPECT_FALSE(cloudsim::checkSignedToken(token, secret + "!", wallClockMillis(), 300000).valid);
    }
}

TEST(SignedTokenCloudCheckTest, NoncesNeverRepeatAcrossManyTokens) {
    std::set<std::string> nonces;
    for (int i = 0; i < 2000; ++i) {
        cloudsim::TokenCheck check = cloudsim::checkSignedToken(Auth::signedToken("s"), "s", wallClockMillis(), 300000);
        ASSERT_TRUE(check.valid);
        nonces.insert(check.nonce);
    }
    EXPECT_EQ(nonces.size(), 2000u);
}

TEST(SignedTokenCloudCheckTest, TokenOfTheIndependentBuilderMatchesTheCollectors) {
    unsigned char nonce[16];
    for (int i = 0; i < 16; ++i) {
        nonce[i] = static_cast<unsigned char>(i * 17);
    }
    std::string nonceHex = Auth::toHex(nonce, sizeof(nonce));
    EXPECT_EQ(Auth::signedToken("secret", nonce, 0x18c2a3b4d5eull),
              cloudsim::makeSignedToken("secret", nonceHex, 0x18c2a3b4d5ell));
}
