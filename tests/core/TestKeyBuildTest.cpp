// A build knows it trusts the committed test keys by the keys themselves.

#include "BuildPaths.h"
#include "agentlib/core/TestKeyBuild.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>


namespace {

std::string fixtureKey(const std::string& name) {
    std::ifstream in(std::string(build_paths::testFixtures()) + "/keys/" + name + ".pem", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TestKeyBuild, EveryCommittedTestKeyIsKnown) {
    for (const char* name : {"pubkey", "pubkey_prev", "wprt_pubkey"}) {
        const std::string pem = fixtureKey(name);
        ASSERT_FALSE(pem.empty()) << name;
        EXPECT_TRUE(isCommittedTestKey(pem)) << name << ": the committed key changed; update its digest";
    }
}

TEST(TestKeyBuild, OtherKeysAreNot) {
    std::string changed = fixtureKey("pubkey");
    changed.insert(changed.size() / 2, "A");
    for (const std::string& pem : {std::string(), changed, fixtureKey("pubkey_private")}) {
        EXPECT_FALSE(isCommittedTestKey(pem));
    }
}

TEST(TestKeyBuild, TheTestBuildKnowsItTrustsThem) {
    // The test build embeds tests/fixtures/keys.
    EXPECT_TRUE(builtWithTestKeys());
}

}  // namespace
