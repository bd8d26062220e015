#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Fatal.h"
#include "agentlib/core/InetChecksum.h"
#include "agentlib/actor/InitPlatform.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/SweepDirectory.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

TEST(IsUuid, AcceptsOnlyTheWholeEightFourFourFourTwelveForm) {
    struct Case {
        const char* text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"0123abcd-4567-89ab-CDEF-0123456789ab", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {" 0123abcd-4567-89ab-CDEF-0123456789ab", false},
        {"0123abcd-4567-89ab-CDEF-0123456789ab ", false},
        {"{0123abcd-4567-89ab-CDEF-0123456789ab}", false},
        {"0123abc-4567-89ab-CDEF-0123456789ab", false},
        {"0123abcd-456-89ab-CDEF-0123456789ab", false},
        {"0123abcd-4567-89a-CDEF-0123456789ab", false},
        {"0123abcd-4567-89ab-CDE-0123456789ab", false},
        {"0123abcd-4567-89ab-CDEF-0123456789a", false},
        {"0123abcg-4567-89ab-CDEF-0123456789ab", false},
        {"0123abcd45678-9ab-CDEF-0123456789ab", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUuid(c.text), c.expected) << c.text;
    }
}

TEST(InetChecksum, KnownVectors) {
    const uint8_t two[] = {0x01, 0x02};
    const uint8_t one[] = {0x01};
    const int sumOfTwo = inetChecksum(two, 2);
    uint8_t stored[2];
    // In memory order the field holds FE FD on any byte order.
    const uint16_t field = static_cast<uint16_t>(sumOfTwo);
    std::memcpy(stored, &field, 2);
    EXPECT_EQ(stored[0], 0xFE);
    EXPECT_EQ(stored[1], 0xFD);
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        EXPECT_EQ(inetChecksum(two, 2), 0xFDFE);
        EXPECT_EQ(inetChecksum(one, 1), 0xFFFE);
    }
    EXPECT_EQ(inetChecksum(nullptr, 0), 0xFFFF);
    EXPECT_EQ(inetChecksum(two, -1), 0xFFFF);
}

TEST(InetChecksum, HeaderWithItsChecksumSumsToZero) {
    // An ICMP echo request with payload, odd total length.
    std::vector<uint8_t> packet = {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g', '!'};
    const uint16_t sum = static_cast<uint16_t>(inetChecksum(packet.data(), static_cast<int>(packet.size())));
    std::memcpy(packet.data() + 2, &sum, 2);
    EXPECT_EQ(inetChecksum(packet.data(), static_cast<int>(packet.size())), 0);
}

TEST(InetChecksum, LargeBufferDoesNotOverflowTheSum) {
    std::vector<uint8_t> ones(1 << 20, 0xFF);
    EXPECT_EQ(inetChecksum(ones.data(), static_cast<int>(ones.size())), 0);
}

// Keys the helpers read, in one in-memory layer of the process-wide Config.
class ConfiguredHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        m_settings = std::make_shared<StorageVolatile>(StorageVolatile::Values{
            {"unauthorized-backoff", "111"},
            {"forbidden-backoff", "222"},
            {"build-version", "release-2026-w50.git.0123abcd"},
            {"ReleaseManager.match-machine-arch", "1"},
        });
        Config::global().addStorage(m_settings);
    }
    void TearDown() override { Config::global().reset(); }

    std::shared_ptr<StorageVolatile> m_settings;
};

TEST_F(ConfiguredHelpers, HttpStatusBackoff) {
    const std::vector<std::pair<unsigned, int>> cases = {
        {401, 111}, {403, 222}, {404, 222}, {402, 0}, {500, 0}, {200, 0}, {0, 0}};
    for (const auto& [status, delay] : cases) {
        EXPECT_EQ(httpStatusBackoff(status), delay) << status;
    }
}

TEST_F(ConfiguredHelpers, AgentVersionPrefersANonEmptyOverride) {
    EXPECT_EQ(agentVersion(), "release-2026-w50.git.0123abcd");
    m_settings->set("kesto-version-override", "");
    EXPECT_EQ(agentVersion(), "release-2026-w50.git.0123abcd");
    m_settings->set("kesto-version-override", "9.9.9");
    EXPECT_EQ(agentVersion(), "9.9.9");
}

TEST_F(ConfiguredHelpers, ReleaseTargetNamesCompilerAndArchitecture) {
    EXPECT_EQ(releaseTarget(), "gcc-" + machineArch());
    m_settings->set("ReleaseManager.match-machine-arch", "0");
    EXPECT_EQ(releaseTarget(), "gcc-" + buildArch());
}

TEST(DefaultUserAgent, IsTheFixedBrowserText) {
    EXPECT_EQ(defaultUserAgent(), "Mozilla/5.0 (Windows NT 6.3; rv:51.0) Gecko/20100101 Firefox/51.0");
}

TEST(SweepDirectory, DeletesMatchingNamesOnly) {
    TempFolder folder;
    for (const char* name : {"a.dmp", "Shell.log.1", "Shell.log", "agent.log", "x.dmp.txt"}) {
        TempFolder::write(folder.file(name), "x");
    }
    std::filesystem::create_directory(folder.file("old.dmp"));
    EXPECT_TRUE(sweepDirectory(folder.path().string(), R"(.*\.dmp|Shell\.log.*)"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"agent.log", "x.dmp.txt"}));
}

TEST(SweepDirectory, FailuresReturnFalse) {
    TempFolder folder;
    TempFolder::write(folder.file("keep.log"), "x");
    EXPECT_FALSE(sweepDirectory(folder.file("missing"), ".*"));
    EXPECT_FALSE(sweepDirectory(folder.path().string(), "(unclosed"));
    EXPECT_TRUE(std::filesystem::exists(folder.file("keep.log")));

    std::filesystem::create_directory(folder.file("full.dmp"));
    TempFolder::write(folder.file("full.dmp/inside"), "x");
    EXPECT_FALSE(sweepDirectory(folder.path().string(), R"(.*\.dmp)"));
    EXPECT_TRUE(std::filesystem::exists(folder.file("full.dmp/inside")));
}

TEST(ActorAssert, ThrowsAbortWithConditionFileAndLine) {
    const int line = __LINE__ + 2;
    try {
        ACTOR_ASSERT(1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const ActorAbortException& e) {
        EXPECT_EQ(e.text(), "Actor Assertion [1 + 1 == 3] failed at HelpersTest.cpp:" + std::to_string(line));
    }
    EXPECT_NO_THROW(ACTOR_ASSERT(1 + 1 == 2));
    try {
        throwActorAbort("reason");
    } catch (const ActorAbortException& e) {
        EXPECT_EQ(e.text(), "reason");
    }
}

TEST(SystemAssertDeathTest, LogsAtErrorLevelAndAborts) {
    // Without a logger the line reaches standard error through the hook fallback.
    EXPECT_DEATH(SYSTEM_ASSERT(2 < 1), R"(System Assertion \[2 < 1\] failed at HelpersTest\.cpp:[0-9]+)");
    EXPECT_EXIT(systemAssert("x", "File", 7), testing::KilledBySignal(SIGABRT), "failed at File:7");
}

TEST(FatalDeathTest, PrintsToStandardOutputAndExitsWithoutExitHandlers) {
    TempFolder folder;
    const std::string output = folder.file("stdout.txt");
    const std::string marker = folder.file("handler-ran");
    static std::string s_marker;
    s_marker = marker;
    EXPECT_EXIT(
        {
            freopen(output.c_str(), "w", stdout);
            std::atexit([] { TempFolder::write(s_marker, "x"); });
            fatal(3, "Can't open %s %d\n", "service control manager", 5);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(TempFolder::read(output), "Can't open service control manager 5\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(InitPlatform, IgnoresSigpipeAndRunsTheNetworkSecuritySetUp) {
    static int s_calls = 0;
    setNetworkSecurityInit([] { ++s_calls; });
    initPlatform();
    setNetworkSecurityInit(nullptr);
    EXPECT_EQ(s_calls, 1);
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
