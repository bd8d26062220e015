// The service host's one way of asking a peer over HTTP: the redirect rule
// as a table, and an exchange against a loopback server.

#include "actor/ActorTestSupport.h"
#include "platform/TestRegistryRoot.h"
#include "service/HttpExchange.h"
#include "service/ScriptedHttpServer.h"

#include <Poco/Net/HTTPRequest.h>

#include <gtest/gtest.h>

namespace {

struct HopRuleCase {
    const char* name;
    const char* first;
    const char* next;
    bool credentials;
    bool allowed;
    bool sendCredentials;
};

class HopRule : public testing::TestWithParam<HopRuleCase> {
protected:
    TestRegistryRoot m_root;  // the test tenant's host is a setting
};

// Each row is the first hop after the first URL (its "previous").
TEST_P(HopRule, DecidesWhereTheCredentialsGo) {
    const HopRuleCase& c = GetParam();
    const HopPolicy policy = hopPolicy(Poco::URI(c.first), Poco::URI(c.first), Poco::URI(c.next), c.credentials);
    EXPECT_EQ(policy.allowed, c.allowed) << policy.refusal;
    EXPECT_EQ(policy.sendCredentials, c.sendCredentials);
    EXPECT_EQ(policy.refusal.empty(), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HopRule,
    testing::Values(
        // The operator's login on its way to the tenant's bootstrap resource.
        HopRuleCase{"SameHost", "https://a.kesto.cloud/x", "https://A.kesto.cloud/y", true, true, true},
        HopRuleCase{"OtherHostTls", "https://a.kesto.cloud/x", "https://b.example.com/y", true, true, false},
        HopRuleCase{"OtherPort", "https://a.kesto.cloud/x", "https://a.kesto.cloud:8443/y", true, true, false},
        HopRuleCase{"Downgrade", "https://a.kesto.cloud/x", "http://a.kesto.cloud/y", true, false, false},
        HopRuleCase{"DowngradeToLoopback", "https://127.0.0.1/x", "http://127.0.0.1/y", true, false, false},
        HopRuleCase{"PlainToRemote", "http://127.0.0.1/x", "http://203.0.113.9/y", true, false, false},
        HopRuleCase{"PlainLoopback", "http://127.0.0.1:9/x", "http://127.0.0.1:9/y", true, true, true},
        HopRuleCase{"PlainTestTenant", "http://tenant.kesto.test:9000/x", "http://tenant.kesto.test:9000/x", true, true,
                    true},
        HopRuleCase{"UpgradeToAnotherPort", "http://localhost/x", "https://localhost/x", true, true, false},
        HopRuleCase{"UpgradeOnThePort", "http://localhost:8/x", "https://localhost:8/x", true, true, true},
        // The machine ping's document and token within the tenant's domain.
        HopRuleCase{"HostOfTheTenantDomain", "https://abc.kesto.example/x", "https://eu1.kesto.example/y", true, true,
                    true},
        HopRuleCase{"TenantDomainOnAnotherPort", "https://abc.kesto.example/x", "https://eu1.kesto.example:8443/y",
                    true, true, false},
        HopRuleCase{"TwoLabelNameHasNoDomain", "https://kesto.example/x", "https://evil.example/y", true, true, false},
        HopRuleCase{"AddressHasNoDomain", "https://10.1.2.3/x", "https://10.9.2.3/y", true, true, false},
        HopRuleCase{"LookAlikeName", "https://abc.kesto.example/x", "https://evilkesto.example/y", true, true, false},
        // The recovery script, which carries no credentials.
        HopRuleCase{"OtherScheme", "https://abc.kesto.example/x", "ftp://abc.kesto.example/y", true, false, false},
        HopRuleCase{"PlainWithoutCredentials", "http://scripts.example.com/a", "http://scripts.example.com/b", false,
                    true, false},
        HopRuleCase{"DowngradeWithoutCredentials", "https://scripts.example.com/a", "http://scripts.example.com/b",
                    false, false, false}),
    [](const testing::TestParamInfo<HopRuleCase>& info) { return info.param.name; });

class HttpExchangeTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        m_server.route("/moved", [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.set("Location", "/landed?at=1");
            response.setStatus(Poco::Net::HTTPResponse::HTTP_SEE_OTHER);
            response.send();
        });
        m_server.answer("/landed?at=1", 200, "here");
    }

    HttpExchange exchange() {
        HttpExchange x;
        x.uri = Poco::URI(m_server.base() + "/moved");
        x.limitMs = 5000;
        return x;
    }

    ScriptedHttpServer m_server{false};
};

TEST_F(HttpExchangeTest, ARedirectIsAnAnswerUnlessTheCallerFollowsIt) {
    HttpExchange x = exchange();
    const HttpAnswer unfollowed = exchangeHttp(x);
    EXPECT_EQ(unfollowed.end, HttpAnswer::End::Answered);
    EXPECT_EQ(unfollowed.status, 303);
    EXPECT_EQ(unfollowed.body, "");

    x.followRedirects = true;
    x.maxRedirects = 1;
    const HttpAnswer followed = exchangeHttp(x);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "here");
    EXPECT_EQ(followed.redirects, 1);
    EXPECT_EQ(followed.uri.toString(), m_server.base() + "/landed?at=1");
    // Each request on a connection of its own, which the peer may close.
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/landed?at=1");
    for (const RecordedRequest& request : requests) EXPECT_EQ(request.headers.at("Connection"), "Close");
}

TEST_F(HttpExchangeTest, TheRedirectBeyondTheLimitIsNotFollowed) {
    HttpExchange x = exchange();
    x.followRedirects = true;
    x.maxRedirects = 0;
    const HttpAnswer answer = exchangeHttp(x);
    EXPECT_EQ(answer.end, HttpAnswer::End::TooManyRedirects);
    EXPECT_EQ(answer.uri.toString(), m_server.base() + "/landed?at=1");
    EXPECT_EQ(m_server.requests().size(), 1u);
}

}  // namespace
