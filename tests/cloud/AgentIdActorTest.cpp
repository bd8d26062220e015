// The agent-id request against the test cloud: the signed POST with its
// headers, the answer to the parent, redirections, refusals and back-off.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "agentlib/net/ExchangeGuard.h"
#include "net/SilentPeer.h"

using cloudsim::CloudSim;
using cloudsim::CloudSimOptions;
using cloudsim::UpgradeFault;

namespace {

bool isNewAgentId(const Message& m) { return m.v1().gate().has_new_agent_id(); }
bool isEnd(const Message& m) { return &m == Actor::TERMINATED.get(); }

class AgentIdActorTest : public CloudLinkTest {
protected:
    // A parent that creates the actor through the hook and keeps what it gets.
    void request(const std::string& url) {
        m_inboxes.push_back(m_inbox);
        auto inbox = m_inbox;
        ActorRef parent = spawn(scripted([inbox, url](ScriptedActor& actor) {
                                    actor.onStart = [url] {
                                        Actor::watch(Actor::actorOf(ActorProps::agentIdActor(url, kCloudSecret),
                                                                    "AgentId"));
                                    };
                                    actor.onMessage = [inbox](const MessagePtr& m) {
                                        inbox->put(Received{m, Actor::sender()});
                                    };
                                    actor.onTerminated = [inbox] { inbox->put(Received{Actor::TERMINATED, Actor::sender()}); };
                                }),
                                "MainAgent_" + std::to_string(m_parents++));
        m_inboxActors.push_back(parent);
    }

    std::string takeId() {
        Received got = m_inbox->take(isNewAgentId);
        return got.message ? got.message->v1().gate().new_agent_id() : "";
    }

    int m_parents = 0;
};

} // namespace

TEST_F(AgentIdActorTest, SignedPostGetsTheIdAndEnds) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        CloudSimOptions options;
        options.tls = tls;
        CloudSim sim(options);
        sim.setSecret(kCloudSecret);
        request(sim.baseUrl() + "/tenant");
        const std::string id = takeId();
        ASSERT_FALSE(id.empty()) << lastLines();
        EXPECT_TRUE(m_inbox->take(isEnd).message) << "the actor ends after its answer";
        const cloudsim::ConnectionRecord record = sim.connection(0);
        EXPECT_EQ(id, record.issuedAgentId);
        EXPECT_EQ(record.method, "POST");
        EXPECT_EQ(record.target, "/tenant/agents");
        EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
        EXPECT_EQ(record.header("Kesto-IPv4-Address"), "10.20.30.40");
        EXPECT_EQ(record.header("Kesto-IPv4-Subnet"), "24");
        EXPECT_EQ(record.header("Kesto-Agent-Protocol"), "2");
        EXPECT_EQ(record.header("Kesto-Agent-Type"), "LinuxService");
        EXPECT_EQ(record.header("Content-Length"), "0");
        EXPECT_EQ(record.header("User-agent"), "Mozilla/5.0 (Windows NT 6.3; rv:51.0) Gecko/20100101 Firefox/51.0");
        EXPECT_FALSE(record.header("Kesto-Version").empty());
    }
}

TEST_F(AgentIdActorTest, RedirectionsAndRefusals) {
    CloudSim other;
    other.setSecret(kCloudSecret);
    struct Case {
        const char* what;
        UpgradeFault fault;
        bool landsOnOther;
        size_t requestsHere; // requests the first test cloud saw
    };
    const std::vector<Case> cases = {
        {"303 absolute", UpgradeFault::redirect(303, other.baseUrl() + "/x/agents"), true, 1},
        {"308 relative", UpgradeFault::redirect(308, "/y/agents"), false, 2},
        {"302 is a failure", UpgradeFault::redirect(302, other.baseUrl() + "/x/agents"), false, 2},
        {"307 is a failure", UpgradeFault::redirect(307, other.baseUrl() + "/x/agents"), false, 2},
        {"500 is a failure", UpgradeFault::answer(500), false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t otherBefore = other.connectionCount();
        CloudSim sim;
        sim.setSecret(kCloudSecret);
        sim.queueFault(c.fault);
        request(sim.baseUrl());
        EXPECT_FALSE(takeId().empty()) << lastLines();
        EXPECT_EQ(other.connectionCount() - otherBefore, c.landsOnOther ? 1u : 0u);
        EXPECT_EQ(sim.connectionCount(), c.requestsHere);
        if (c.requestsHere == 2 && std::string(c.what).find("relative") != std::string::npos) {
            EXPECT_EQ(sim.connection(1).target, "/y/agents");
        }
        m_inbox->clear();
    }
}

TEST_F(AgentIdActorTest, RefusalFixesTheBackOff) {
    setKey("unauthorized-backoff", "300");
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.queueFault(UpgradeFault::answer(401));
    sim.queueFault(UpgradeFault::answer(500));
    request(sim.baseUrl());
    EXPECT_FALSE(takeId().empty());
    ASSERT_EQ(sim.connectionCount(), 3u);
    EXPECT_GE(sim.connection(1).arrived - sim.connection(0).arrived, std::chrono::milliseconds(300));
    EXPECT_GE(sim.connection(2).arrived - sim.connection(1).arrived, std::chrono::milliseconds(300));
    EXPECT_EQ(m_logger->countContaining("Agent ID request failed: 401"), 1u) << lastLines();
}

// A page that is no agent message (a captive portal, a proxy's notice) is a
// failed attempt, retried; the process goes on.
TEST_F(AgentIdActorTest, AnswerThatIsNoMessageIsRetried) {
    setKey("min-backoff-interval", "300");
    setKey("max-backoff-interval", "300");
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.setAgentIdBody("<html><body>Please log in</body></html>");
    request(sim.baseUrl());
    ASSERT_TRUE(sim.waitForConnections(1));
    sim.setAgentIdBody(cloudsim::newAgentIdBody("6f1e3a52-8c1d-4b7e-9a0f-123456789abc"));
    EXPECT_EQ(takeId(), "6f1e3a52-8c1d-4b7e-9a0f-123456789abc");
    EXPECT_EQ(m_logger->countContaining("is no agent message"), 1u) << lastLines();
}

// A tenant that accepts and never answers, not even the TLS hello: a stop of
// the process ends the request at once instead of waiting out a time-out
// per read, and the attempt reads as the time-out it was.
TEST_F(AgentIdActorTest, AStopEndsARequestThatWaitsOnASilentTenant) {
    for (const char* scheme : {"https", "http"}) {
        SCOPED_TRACE(scheme);
        SilentPeer tenant;
        const size_t before = m_logger->countContaining("Agent ID request failed: Timeout: agent id request");
        request(tenant.url(scheme));
        ASSERT_TRUE(tenant.waitUntilSpokenTo());
        abortAllExchanges();
        // The log line is the only sign of the attempt's end: looked for
        // until the stop's limit.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            ended = m_logger->countContaining("Agent ID request failed: Timeout: agent id request") > before;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        resumeExchanges();
        EXPECT_TRUE(ended) << lastLines();
    }
}
