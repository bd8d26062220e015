// The SMB probe over real sockets in the test's private network namespace:
// against a scripted server for the answers Samba never gives (extended
// security, Unicode, refusals, cut answers, silence at each wait) and
// against a real smbd with and without the SMB1 floor.

#include <gtest/gtest.h>

#include <map>

#include "agentlib/actor/Future.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/scan/SmbDiscovery.h"
#include "agentlib/scan/SmbDiscoveryProbe.h"
#include "scan/FakeSmbServer.h"
#include "scan/PrivateNetworkTest.h"
#include "scan/SambaServer.h"
#include "scan/ScanTestSupport.h"

namespace {

// Each wait of the probe: long enough for a whole exchange on a loaded
// machine or in a sanitizer build. Only a case that waits out the peer's
// silence shortens it, and only where nothing of the peer has to happen
// before the silence; the others end on the peer's answer or close and never
// wait the whole of it.
constexpr const char* kShortWait = "300";
constexpr const char* kExchangeWait = "3000";

struct Outcome {
    bool answered = false;
    bool script = false;
    std::map<std::string, std::string> pairs;
    std::vector<std::string> order;
    InetAddr subnet;
};

class SmbProbeTest : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (!m_network) return;
        setKey("SmbDiscovery.timeout", kExchangeWait);
        setLogLevel(7);
    }

    Outcome probe(const InetAddr& address, int id = 1) {
        Outcome outcome;
        MessagePtr answer;
        try {
            answer = smbDiscovery(id, address)->result(60000);
        } catch (const FutureException& e) {
            ADD_FAILURE() << "the probe's future failed: " << e.what();
            return outcome;
        }
        EXPECT_EQ(answer->id, id);
        const NmapResult& result = answer->v1().nmap().result();
        outcome.answered = answer->v1().nmap().has_result();
        outcome.subnet = result.subnet();
        EXPECT_EQ(result.hosts().hosts_size(), 0);
        EXPECT_FALSE(result.has_interface());
        if (result.hosts().scripts_size() == 1) {
            outcome.script = true;
            const NmapScript& script = result.hosts().scripts(0);
            EXPECT_EQ(script.typ(), NmapScript::SMB_OS_DISCOVERY);
            EXPECT_TRUE(script.has_outp());
            for (const StringStringPair& pair : script.kv_pair()) {
                outcome.pairs[pair.key()] = pair.value();
                outcome.order.push_back(pair.key());
            }
        }
        return outcome;
    }

    static InetAddr loopbackHost() { return inetAddr("127.0.0.1", 32); }

};

using Step = FakeSmbServer;

TEST_F(SmbProbeTest, FullExchangeNamesOsDomainAndServerThenLogsOff) {
    SessionSetupReply setup;
    setup.uid = 0x0077;
    setup.domain = "SETUPDOM";
    FakeSmbServer server({Step::answer(negotiateResponse(NegotiateReply())), Step::answer(sessionSetupResponse(setup))});
    Outcome outcome = probe(loopbackHost());
    EXPECT_TRUE(outcome.answered);
    ASSERT_TRUE(outcome.script);
    EXPECT_EQ(outcome.order, (std::vector<std::string>{"os", "domain", "server"}));
    EXPECT_EQ(outcome.pairs["os"], "Windows 6.1");
    EXPECT_EQ(outcome.pairs["domain"], "SETUPDOM");
    EXPECT_EQ(outcome.pairs["server"], "TESTSRV");
    EXPECT_EQ(toString(outcome.subnet), "127.0.0.1/32");
    ASSERT_TRUE(server.waitForRequests(3));
    std::vector<Bytes> requests = server.requests();
    SmbDiscovery fresh;
    EXPECT_EQ(requests[0], fresh.negotiateRequest());
    EXPECT_EQ(requests[1][4], 0x73);
    EXPECT_EQ(requests[1][43], 0x01);  // the session key, little-endian
    EXPECT_EQ(requests[1][46], 0x04);
    EXPECT_EQ(requests[2][4], 0x74);
    EXPECT_EQ(requests[2][28], 0x77);  // the UID of the session setup answer
    EXPECT_TRUE(logged("7 smb discovery 127.0.0.1/32 start"));
    EXPECT_TRUE(logged("7 smb discovery 127.0.0.1/32 complete"));
}

TEST_F(SmbProbeTest, UnicodeAnswerWithPadIsRead) {
    SessionSetupReply setup;
    setup.flags2 = kFlags2Unicode;
    setup.nativeOs = "Windows Server 2008 R2";
    FakeSmbServer server({Step::answer(negotiateResponse(NegotiateReply())), Step::answer(sessionSetupResponse(setup))});
    Outcome outcome = probe(loopbackHost());
    ASSERT_TRUE(outcome.script);
    EXPECT_EQ(outcome.pairs["os"], "Windows Server 2008 R2");
    EXPECT_EQ(outcome.pairs["domain"], "TESTGRP");
}

TEST_F(SmbProbeTest, RefusedAnonymousSessionStillAnswersWithTheNegotiatedNames) {
    SessionSetupReply refused;
    refused.status = 0xC000006D;
    FakeSmbServer server(
        {Step::answer(negotiateResponse(NegotiateReply())), Step::answer(sessionSetupResponse(refused))});
    Outcome outcome = probe(loopbackHost());
    ASSERT_TRUE(outcome.script);
    EXPECT_EQ(outcome.order, (std::vector<std::string>{"domain", "server"}));
    EXPECT_TRUE(logged("PacketReader overrun for smbComSessionSetupAndxResponse"));
}

TEST_F(SmbProbeTest, ExtendedSecurityServerThatRefusesGivesAnEmptyScript) {
    NegotiateReply negotiate;
    negotiate.flags2 = kFlags2ExtendedSecurity | kFlags2Unicode;
    SessionSetupReply refused;
    refused.status = 0xC0000016;
    refused.flags2 = kFlags2ExtendedSecurity | kFlags2Unicode;
    FakeSmbServer server({Step::answer(negotiateResponse(negotiate)), Step::answer(sessionSetupResponse(refused))});
    Outcome outcome = probe(loopbackHost());
    ASSERT_TRUE(outcome.script);
    EXPECT_TRUE(outcome.pairs.empty());
}

TEST_F(SmbProbeTest, CutNegotiateAnswerKeepsTheSessionKeyAndGoesOn) {
    Bytes cut = negotiateResponse(NegotiateReply());
    cut.resize(32 + 1 + 2 + 1 + 2 + 2 + 4 + 4 + 4);
    FakeSmbServer server({Step::answer(cut), Step::answer(sessionSetupResponse(SessionSetupReply()))});
    Outcome outcome = probe(loopbackHost());
    ASSERT_TRUE(outcome.script);
    EXPECT_EQ(outcome.order, (std::vector<std::string>{"os", "domain"}));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(server.requests()[1][43], 0x01);
}

struct FailureCase {
    const char* name;
    std::function<std::vector<FakeSmbServer::Step>()> steps;
    const char* reason;
    size_t requests;
    const char* timeout = kExchangeWait;
};

const FailureCase kFailures[] = {
    {"NoDialect",
     [] {
         Bytes refused = smbHeader(0x72, 0, kFlags2Plain, 0);
         refused.insert(refused.end(), {0x01, 0xFF, 0xFF, 0x00, 0x00});
         return std::vector<FakeSmbServer::Step>{Step::answer(refused)};
     },
     "smb discovery failed: PacketReader overrun", 1},
    {"NegotiateStatus",
     [] {
         NegotiateReply reply;
         reply.status = 0xC0000001;
         return std::vector<FakeSmbServer::Step>{Step::answer(negotiateResponse(reply))};
     },
     "smb discovery failed: PacketReader overrun", 1},
    {"SilentAfterNegotiate", [] { return std::vector<FakeSmbServer::Step>{Step::silent()}; },
     "smb discovery failed: timeout", 1, kShortWait},
    {"SilentAfterSessionSetup",
     [] {
         return std::vector<FakeSmbServer::Step>{Step::answer(negotiateResponse(NegotiateReply())), Step::silent()};
     },
     "smb discovery failed: timeout", 2},
    {"ClosedAfterNegotiate", [] { return std::vector<FakeSmbServer::Step>{Step::close()}; },
     "smb discovery failed: PacketReader overrun", 1},
    {"ThreeBytesOnly", [] { return std::vector<FakeSmbServer::Step>{Step::raw({0, 0, 0})}; },
     "smb discovery failed: PacketReader overrun", 1},
    {"GarbageAnswer",
     [] { return std::vector<FakeSmbServer::Step>{Step::raw(Bytes(1500, 0xEE))}; },
     "smb discovery failed: PacketReader overrun", 1},
};

class SmbProbeFailureTest : public SmbProbeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SmbProbeFailureTest, AnswersTheFailureResultAndSendsNothingMore) {
    setKey("SmbDiscovery.timeout", GetParam().timeout);
    FakeSmbServer server(GetParam().steps());
    Outcome outcome = probe(loopbackHost(), 9);
    EXPECT_TRUE(outcome.answered);
    EXPECT_FALSE(outcome.script);
    EXPECT_EQ(toString(outcome.subnet), "127.0.0.1/32");
    EXPECT_TRUE(logged(GetParam().reason)) << GetParam().reason << "\nlogged:\n" << loggedText();
    ASSERT_TRUE(server.waitForRequests(GetParam().requests));
    EXPECT_EQ(server.requests().size(), GetParam().requests) << "no Logoff AndX after a failure";
}

INSTANTIATE_TEST_SUITE_P(Cases, SmbProbeFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbProbeTest, UnreachableRefusedAndNamelessHostsGiveTheFailureResult) {
    setKey("SmbDiscovery.timeout", "300");
    // Nobody answers for it: the connection never completes.
    Outcome silent = probe(inetAddr(PrivateNetwork::kSilentAddress, 32));
    EXPECT_TRUE(silent.answered);
    EXPECT_FALSE(silent.script);
    EXPECT_TRUE(logged("smb discovery failed: timeout"));
    // Nothing listens on port 445.
    Outcome refused = probe(loopbackHost());
    EXPECT_TRUE(refused.answered);
    EXPECT_FALSE(refused.script);
    // Only a name: nothing to connect to, answered at once.
    InetAddr named;
    named.set_hostname("fileserver");
    named.set_mask(32);
    std::shared_ptr<Future> future = smbDiscovery(3, named);
    EXPECT_EQ(future->state(), Future::SUCCEEDED);
    Outcome nameless = probe(named, 3);
    EXPECT_FALSE(nameless.script);
    EXPECT_EQ(nameless.subnet.hostname(), "fileserver");
}

// ------------------------------------------------------------------ smbd

class SmbdProbeTest : public SmbProbeTest {
protected:
    void startSamba(bool nt1) {
        std::string problem;
        m_samba = SambaServer::start(nt1, problem);
        if (!m_samba) GTEST_SKIP() << "no smbd for this test: " << problem;
    }
    void TearDown() override {
        m_samba.reset();
        SmbProbeTest::TearDown();
    }
    std::unique_ptr<SambaServer> m_samba;
};

TEST_F(SmbdProbeTest, SambaWithTheSmb1FloorNamesWindowsSixOneItsWorkgroupAndName) {
    if (!m_network) return;
    setKey("SmbDiscovery.timeout", "5000");
    startSamba(true);
    if (!m_samba) return;
    Outcome outcome = probe(loopbackHost());
    ASSERT_TRUE(outcome.script) << m_samba->log();
    EXPECT_EQ(outcome.pairs["os"], "Windows 6.1");
    EXPECT_EQ(outcome.pairs["domain"], SambaServer::kWorkgroup);
    EXPECT_EQ(outcome.pairs["server"], SambaServer::kNetbiosName);
}

TEST_F(SmbdProbeTest, SambaWithItsDefaultFloorRefusesTheDialect) {
    if (!m_network) return;
    setKey("SmbDiscovery.timeout", "5000");
    startSamba(false);
    if (!m_samba) return;
    Outcome outcome = probe(loopbackHost());
    EXPECT_TRUE(outcome.answered);
    EXPECT_FALSE(outcome.script);
    EXPECT_TRUE(logged("smb discovery failed: PacketReader overrun"));
}

}  // namespace
