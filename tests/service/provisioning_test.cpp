#include "BuildPaths.h"
#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "cloudsim/lib/CloudSim.h"
#include "service/AgentRegistry.h"
#include "service/Provisioning.h"

#include <Poco/Base64Decoder.h>

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

namespace {

using cloudsim::BootstrapAnswer;
using cloudsim::CloudSim;

cloudsim::CloudSimOptions tlsOptions() {
    cloudsim::CloudSimOptions options;
    options.tls = true;
    return options;
}

const char* const kEmail = "ops@example.com";
const char* const kApiKey = "api-key-1";

std::string basicUser(const std::string& authorization) {
    if (authorization.rfind("Basic ", 0) != 0) return std::string();
    std::istringstream encoded(authorization.substr(6));
    Poco::Base64Decoder decoder(encoded);
    std::string decoded((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    return decoded.substr(0, decoded.find(':'));
}

// Provisions in a program of its own (failures end the process) that prints the secret.
ChildResult provisionInChild(bool tls = false) {
    static std::string program = build_paths::provisionHelper();
    static char email[] = "ops@example.com";
    static char apiKey[] = "api-key-1";
    std::string caFile = tls ? cloudsim::TestCertificates::shared()->caFile() : std::string();
    char* argv[] = {program.data(), email, apiKey, tls ? caFile.data() : nullptr, nullptr};
    // Only exec after the fork: the test cloud's threads may hold locks the child would wait on.
    return runInChild([&argv] {
        ::execv(argv[0], argv);
        return 127;
    });
}

class Provisioning : public testing::Test {
protected:
    void SetUp() override {
        m_sim.bootstrap().setLogin(kEmail, kApiKey, "s3cret");
        setRegistryString("tenant-url", m_sim.baseUrl());
    }
    std::string bootstrapUrl(const std::string& prefix = "") { return m_sim.baseUrl() + prefix + "/agents/bootstrap"; }

    TestRegistryRoot m_root;
    CloudSim m_sim;
};

TEST_F(Provisioning, TradesTheLoginForTheSecret) {
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "Provisioning service from " + m_sim.baseUrl() + "...\nSuccessfully provisioned for " +
                                 m_sim.baseUrl() + "\n[s3cret]\n");
    const auto requests = m_sim.bootstrap().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/agents/bootstrap");
    EXPECT_EQ(requests[0].accept, "application/json");
    EXPECT_FALSE(requests[0].userAgent.empty());
    EXPECT_TRUE(requests[0].credentialsMatched);
}

struct StatusCase {
    const char* name;
    int status;
    const char* body;
    int exitStatus;
    const char* tail;  // the output after the "Provisioning service from …" line
};

class ProvisioningAnswers : public Provisioning, public testing::WithParamInterface<StatusCase> {};

TEST_P(ProvisioningAnswers, EndAsTheTenantAnswered) {
    const StatusCase& c = GetParam();
    m_sim.bootstrap().queueAnswer({c.status, "", c.body});
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, c.exitStatus);
    std::string tail = c.tail;
    for (std::size_t at; (at = tail.find("<url>")) != std::string::npos;) tail.replace(at, 5, m_sim.baseUrl());
    EXPECT_EQ(result.output, "Provisioning service from " + m_sim.baseUrl() + "...\n" + tail);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProvisioningAnswers,
    testing::Values(
        StatusCase{"Created", 201, "{\"agent_secret\":\"abc\"}", 0, "Successfully provisioned for <url>\n[abc]\n"},
        StatusCase{"NumberSecret", 200, "{\"agent_secret\":12345}", 0, "Successfully provisioned for <url>\n[12345]\n"},
        StatusCase{"ArrayBody", 200, "[1,2]", 1,
                   "\nThere appears to be a problem with your Kesto tenant (Bad data format: response is not a "
                   "JSON object)\nPlease check the web interface at <url>\n"},
        StatusCase{"MemberMissing", 200, "{\"secret\":\"x\"}", 1,
                   "\nThere appears to be a problem with your Kesto tenant (Not found: agent_secret missing)\n"
                   "Please check the web interface at <url>\n"},
        StatusCase{"NullMember", 200, "{\"agent_secret\":null}", 1,
                   "\nThere appears to be a problem with your Kesto tenant (Not found: agent_secret missing)\n"
                   "Please check the web interface at <url>\n"},
        StatusCase{"UnknownTenant", 404, "", 1, "\nThe tenant domain you provided wasn't recognized\n"},
        StatusCase{"StartingUp", 500, "", 1, "\nThe tenant is starting up; please try again shortly\n"},
        StatusCase{"LoginRefused", 401, "", 1,
                   "\nThe email/api key you provided was not accepted\n"
                   "Please double-check these and the spelling of the tenant domain\n"},
        StatusCase{"Forbidden", 403, "", 1,
                   "\nThere appears to be a problem with your Kesto tenant (code 403)\n"
                   "Please check the web interface at <url>\n"},
        StatusCase{"BadGateway", 502, "", 1,
                   "\nThere appears to be a problem with your Kesto tenant (code 502)\n"
                   "Please check the web interface at <url>\n"},
        StatusCase{"FoundIsNoRedirectHere", 302, "", 1,
                   "\nThere appears to be a problem with your Kesto tenant (code 302)\n"
                   "Please check the web interface at <url>\n"},
        StatusCase{"RedirectWithoutLocation", 303, "", 1,
                   "\nThere appears to be a problem with your Kesto tenant (Not found: redirect without Location)\n"
                   "Please check the web interface at <url>\n"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(Provisioning, NoContentIsNoJson) {
    m_sim.bootstrap().queueAnswer({204, "", ""});
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Please check the web interface at " + m_sim.baseUrl() + "\n"), std::string::npos);
}

TEST_F(Provisioning, TwentyRedirectsAreFollowed) {
    for (int i = 0; i < 20; ++i) {
        m_sim.bootstrap().queueAnswer({i % 2 ? 303 : 308, bootstrapUrl("/hop" + std::to_string(i)), ""});
    }
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 0) << result.output;
    const auto requests = m_sim.bootstrap().requests();
    ASSERT_EQ(requests.size(), 21u);
    EXPECT_EQ(requests[20].target, "/hop19/agents/bootstrap");
    // Same host: the login goes along.
    EXPECT_TRUE(requests[20].credentialsMatched);
}

TEST_F(Provisioning, TheTwentyFirstRedirectEndsTheRun) {
    for (int i = 0; i < 21; ++i) m_sim.bootstrap().queueAnswer({303, bootstrapUrl("/hop"), ""});
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Provisioning service from " + m_sim.baseUrl() + "...\n\nServer request failed (Too many URI redirects " +
                                 bootstrapUrl() + ")\n");
    EXPECT_EQ(m_sim.bootstrap().requests().size(), 21u);
}

TEST_F(Provisioning, RelativeLocationIsTakenFromTheAnsweringUrl) {
    m_sim.bootstrap().queueAnswer({308, "/moved/agents/bootstrap", ""});
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(m_sim.bootstrap().requests().back().target, "/moved/agents/bootstrap");
}

TEST_F(Provisioning, TheLoginStaysWithItsHost) {
    // localhost is 127.0.0.1 under another name: the same server, another host.
    const std::string other = "http://localhost:" + std::to_string(m_sim.port()) + "/agents/bootstrap";
    m_sim.bootstrap().queueAnswer({303, other, ""});
    m_sim.bootstrap().queueAnswer({200, "", "{\"agent_secret\":\"from-elsewhere\"}"});
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 0) << result.output;
    const auto requests = m_sim.bootstrap().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(basicUser(requests[0].authorization), kEmail);
    EXPECT_EQ(requests[1].authorization, "");
}

TEST_F(Provisioning, PlainHttpOnlyTowardsLoopback) {
    setRegistryString("tenant-url", "http://10.0.0.5:9000");
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "Provisioning service from http://10.0.0.5:9000...\n\nServer request failed (refusing to send "
              "credentials to 10.0.0.5 over plain http; use https)\n");
}

TEST_F(Provisioning, UnparsableTenantUrl) {
    setRegistryString("tenant-url", "http://[::1");
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("\nServer request failed ("), std::string::npos) << result.output;
}

TEST_F(Provisioning, NoTenant) {
    deleteRegistryValue("tenant-url");
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Kesto tenant domain not specified.");
}

TEST(ProvisioningTls, NoDowngradeToPlainHttp) {
    TestRegistryRoot root;
    CloudSim secure(tlsOptions());
    CloudSim plain;
    secure.bootstrap().setLogin(kEmail, kApiKey, "s3cret");
    plain.bootstrap().setLogin(kEmail, kApiKey, "s3cret");
    setRegistryString("tenant-url", secure.baseUrl());
    secure.bootstrap().queueAnswer({303, plain.baseUrl() + "/agents/bootstrap", ""});
    const ChildResult result = provisionInChild(true);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("\nServer request failed (insecure redirect to " + plain.baseUrl() +
                                 "/agents/bootstrap)\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(secure.bootstrap().requests().size(), 1u);
    EXPECT_TRUE(plain.bootstrap().requests().empty());
}

TEST(ProvisioningTls, AnotherHostOverTlsGetsNoLogin) {
    TestRegistryRoot root;
    CloudSim first(tlsOptions());
    CloudSim second(tlsOptions());
    first.bootstrap().setLogin(kEmail, kApiKey, "s3cret");
    setRegistryString("tenant-url", first.baseUrl());
    first.bootstrap().queueAnswer({303, "https://localhost:" + std::to_string(second.port()) + "/agents/bootstrap", ""});
    second.bootstrap().queueAnswer({200, "", "{\"agent_secret\":\"tls-secret\"}"});
    const ChildResult result = provisionInChild(true);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[tls-secret]"), std::string::npos);
    ASSERT_EQ(second.bootstrap().requests().size(), 1u);
    EXPECT_EQ(second.bootstrap().requests()[0].authorization, "");
    EXPECT_TRUE(first.bootstrap().requests()[0].credentialsMatched);
}

class ProvisioningProxy : public Provisioning {
protected:
    void SetUp() override {
        Provisioning::SetUp();
        // The test tenant's name is never resolved: the proxy (the test cloud) is asked for it.
        setRegistryString("tenant-url", "http://tenant.kesto.test:9000");
        setRegistryString("proxy-host", "127.0.0.1");
        setRegistryString("proxy-port", std::to_string(m_sim.port()) + "x");
    }
};

TEST_F(ProvisioningProxy, TypeNoneUsesTheProxyWithoutItsLogin) {
    setRegistryString("proxy-type", "none");
    setRegistryString("proxy-user", "pu");
    setRegistryString("proxy-pass", "pp");
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 0) << result.output;
    const auto requests = m_sim.bootstrap().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://tenant.kesto.test:9000/agents/bootstrap");
    EXPECT_EQ(requests[0].proxyAuthorization, "");
}

TEST_F(ProvisioningProxy, OnlyLowerCaseBasicSendsTheProxyLogin) {
    setRegistryString("proxy-user", "pu");
    setRegistryString("proxy-pass", "pp");
    setRegistryString("proxy-type", "Basic");
    ASSERT_EQ(provisionInChild().status, 0);
    setRegistryString("proxy-type", "basic");
    ASSERT_EQ(provisionInChild().status, 0);
    const auto requests = m_sim.bootstrap().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].proxyAuthorization, "");
    EXPECT_EQ(basicUser(requests[1].proxyAuthorization), "pu");
}

struct ProxyFaultCase {
    const char* name;
    const char* type;
    const char* host;
    const char* port;
    const char* user;
    const char* output;  // after the first line, or the whole output when it starts with '!'
};

class ProxyFaults : public ProvisioningProxy, public testing::WithParamInterface<ProxyFaultCase> {};

TEST_P(ProxyFaults, EndTheRun) {
    const ProxyFaultCase& c = GetParam();
    setRegistryString("proxy-type", c.type);
    setRegistryString("proxy-host", c.host);
    setRegistryString("proxy-port", c.port);
    setRegistryString("proxy-user", c.user);
    setRegistryString("proxy-pass", "pp");
    const ChildResult result = provisionInChild();
    EXPECT_EQ(result.status, 1);
    const std::string output = c.output;
    if (output[0] == '!') {
        EXPECT_EQ(result.output, output.substr(1));
    } else {
        EXPECT_EQ(result.output, "Provisioning service from http://tenant.kesto.test:9000...\n" + output);
    }
    EXPECT_TRUE(m_sim.bootstrap().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyFaults,
    testing::Values(
        ProxyFaultCase{"NoHost", "none", "", "8080", "", "!Proxy misconfigured, missing host."},
        ProxyFaultCase{"NoPort", "none", "h", "", "", "!Proxy misconfigured, missing port."},
        ProxyFaultCase{"NoProxyLogin", "basic", "h", "8080", "", "!Proxy credentials missing."},
        ProxyFaultCase{"PortNoNumber", "none", "127.0.0.1", "x8080", "",
                       "Proxy port is not a valid number (no digits in \"x8080\")\n"},
        ProxyFaultCase{"PortZero", "none", "127.0.0.1", "0", "", "Proxy port is outside of valid range."},
        ProxyFaultCase{"PortTooLarge", "none", "127.0.0.1", "70000", "", "Proxy port is outside of valid range."},
        ProxyFaultCase{"PortBeyondIntegers", "none", "127.0.0.1", "99999999999999999999", "",
                       "Proxy port is outside of valid range."}),
    [](const testing::TestParamInfo<ProxyFaultCase>& info) { return info.param.name; });

}  // namespace
