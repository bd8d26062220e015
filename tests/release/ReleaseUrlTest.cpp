// The download addresses of a release and its signature: the architecture
// part with its override rule, the target override, escaping, and the
// names refused before anything is asked of a server.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/release/ReleaseUrl.h"

namespace {

class ReleaseUrlTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setKey("ReleaseManager.match-machine-arch", "1");
        setKey("ReleaseManager.kesto-arch-override", "");
        setKey("ReleaseManager.target-override", "");
    }
};

TEST_F(ReleaseUrlTest, ArchTargetAndEscaping) {
    const std::string arch = releaseTarget();
    struct Case {
        std::string archOverride;
        std::string targetOverride;
        std::string version;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "", "2026.12-1", "https://rel.example/kesto/2026.12-1/" + arch + "/KestoService"},
        {"x86_64", "", "2026.12-1", "https://rel.example/kesto/2026.12-1/" + arch + "/KestoService"},
        {compilerName() + "-arm64", "", "2026.12-1", "https://rel.example/kesto/2026.12-1/" + compilerName() + "-arm64/KestoService"},
        {"", "KestoService.zip", "2026.12-1", "https://rel.example/kesto/2026.12-1/" + arch + "/KestoService.zip"},
        {"", "", "1.0+b", "https://rel.example/kesto/1.0+b/" + arch + "/KestoService"},
    };
    for (const Case& c : cases) {
        setKey("ReleaseManager.kesto-arch-override", c.archOverride);
        setKey("ReleaseManager.target-override", c.targetOverride);
        EXPECT_EQ(releaseUrl("https://rel.example/kesto", c.version, "KestoService"), c.expected) << c.archOverride;
        EXPECT_EQ(signatureUrl("https://rel.example/kesto", c.version, "KestoService"), c.expected + ".sig");
    }
}

TEST_F(ReleaseUrlTest, RefusesNamesThatLeaveTheirPlace) {
    struct Case {
        std::string base;
        std::string version;
        std::string targetOverride;
    };
    const std::vector<Case> cases = {
        {"", "1.0", ""},           {"https://r", "../..", ""},     {"https://r", "1.0/../x", ""},
        {"https://r", "", ""},     {"https://r", "1.0", "../x"},   {"https://r", "1.0", "/etc/passwd"},
        {"https://r", "1.0?a", ""},
    };
    for (const Case& c : cases) {
        setKey("ReleaseManager.target-override", c.targetOverride);
        EXPECT_THROW(releaseUrl(c.base, c.version, "KestoService"), std::invalid_argument)
            << c.base << " " << c.version << " " << c.targetOverride;
    }
}

} // namespace
