// The identity-header check of the cloud link's upgrade, alone and in the
// test cloud.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agentlib/cloud/Authentication.h"
#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/CloudLinkHeaders.h"
#include "cloudsim/lib/CloudSim.h"

using cloudsim::ConnectionRecord;

namespace {

std::vector<std::pair<std::string, std::string>> goodHeaders() {
    return {
        {"Kesto-Version", "1.2.3"},
        {"Kesto-OS-Version", "Debian GNU/Linux 12 (bookworm)"},
        {"Kesto-Hostname", "collector-1"},
        {"Kesto-Machine-Arch", "linux-x86_64"},
        {"Kesto-Agent-Version", "1.2.3"},
        {"Kesto-Agent-Protocol", "2"},
        {"Kesto-Agent-Type", "WindowsService"},
        {"Kesto-Agent-Boot-UUID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"Kesto-IPv4-Address", "192.0.2.2"},
        {"Kesto-IPv4-Subnet", "24"},
        {"Kesto-MAC-Address", "02:42:c0:00:02:02"},
        {"Kesto-Agent-Interfaces", "KestoDefault"},
        {"Kesto-Association", "0 -1"},
    };
}

ConnectionRecord recordWith(std::vector<std::pair<std::string, std::string>> headers) {
    ConnectionRecord record;
    record.headers = std::move(headers);
    return record;
}

void replace(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
             const std::string& value) {
    for (auto& header : headers) {
        if (header.first == name) {
            header.second = value;
        }
    }
}

} // namespace

TEST(CloudLinkHeadersTest, CloudLinkPathsAreRecognised) {
    EXPECT_TRUE(cloudsim::isCloudLinkPath("/agents/0f8fad5b-d9cb-469f-a165-70867728950e/api"));
    EXPECT_TRUE(cloudsim::isCloudLinkPath("/tenant/prefix/agents/x/api"));
    EXPECT_FALSE(cloudsim::isCloudLinkPath("/agents"));
    EXPECT_FALSE(cloudsim::isCloudLinkPath("/agentcontrol/controlsocket/acme/x"));
    EXPECT_FALSE(cloudsim::isCloudLinkPath("/agents/x/api/more"));
}

TEST(CloudLinkHeadersTest, CompleteIdentityPasses) {
    EXPECT_TRUE(cloudsim::cloudLinkHeaderProblems(recordWith(goodHeaders())).empty());
    auto child = goodHeaders();
    child.emplace_back("Kesto-Agent-Shared-Parent-Domain", "acme");
    child.emplace_back("Kesto-Agent-Shared-Parent-UUID", "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(cloudsim::cloudLinkHeaderProblems(recordWith(child)).empty());
}

TEST(CloudLinkHeadersTest, EachBadValueIsNamed) {
    struct Case {
        const char* header;
        const char* value;
    };
    for (Case c : {Case{"Kesto-Agent-Protocol", "1"}, Case{"Kesto-Agent-Boot-UUID", "not-a-uuid"},
                   Case{"Kesto-IPv4-Address", "192.0.2.256"}, Case{"Kesto-IPv4-Subnet", "33"},
                   Case{"Kesto-Agent-Interfaces", "eth0"}, Case{"Kesto-Association", "0"},
                   Case{"Kesto-Machine-Arch", "x86_64"}, Case{"Kesto-Agent-Type", ""}}) {
        SCOPED_TRACE(c.header);
        auto headers = goodHeaders();
        replace(headers, c.header, c.value);
        std::vector<std::string> problems = cloudsim::cloudLinkHeaderProblems(recordWith(headers));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], std::string("bad ") + c.header + ": " + c.value);
    }
}

TEST(CloudLinkHeadersTest, MissingAndInconsistentHeadersAreNamed) {
    auto headers = goodHeaders();
    headers.erase(headers.begin() + 2); // Kesto-Hostname
    headers.emplace_back("Kesto-Agent-Shared-Parent-Domain", "acme");
    replace(headers, "Kesto-Agent-Version", "1.2.4");
    std::vector<std::string> expected = {"missing Kesto-Hostname", "Kesto-Version differs from Kesto-Agent-Version",
                                         "shared-parent headers not both present"};
    EXPECT_EQ(cloudsim::cloudLinkHeaderProblems(recordWith(headers)), expected);
}

TEST(CloudLinkHeadersTest, TestCloudRecordsProblemsAndRefusesWhenRequired) {
    cloudsim::CloudSim sim;
    sim.setSecret("s");
    cloudsim_test::UpgradeOptions options;
    options.token = Auth::signedToken("s");
    options.headers = goodHeaders();
    auto good = cloudsim_test::upgrade(sim, options);
    EXPECT_TRUE(good.socket) << good.errorText;
    EXPECT_TRUE(sim.connection(0).identityProblems.empty());

    options.token = Auth::signedToken("s");
    options.headers.pop_back(); // Kesto-Association
    auto lenient = cloudsim_test::upgrade(sim, options);
    EXPECT_TRUE(lenient.socket) << lenient.errorText;
    EXPECT_EQ(sim.connection(1).identityProblems, std::vector<std::string>{"missing Kesto-Association"});

    sim.setRequireIdentityHeaders(true);
    options.token = Auth::signedToken("s");
    auto strict = cloudsim_test::upgrade(sim, options);
    EXPECT_FALSE(strict.socket);
    EXPECT_EQ(strict.response.getStatus(), 400);
}
