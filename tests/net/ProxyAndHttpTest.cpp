// The configured HTTP proxy, cloud HTTP error texts and Basic authorization.

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include <memory>
#include <string>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/StorageMap.h"
#include "agentlib/net/HttpHelpers.h"
#include "agentlib/net/ProxyConfig.h"

namespace {

class ProxyConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_storage = std::make_shared<StorageVolatile>();
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageMap>(std::vector<std::shared_ptr<Storage>>{m_storage}));
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
    }
    void TearDown() override {
        setMainLogger(nullptr);
        Config::global().reset();
    }
    // The layer map learns of new keys on load, as after a configuration reload.
    void set(const std::string& key, const std::string& value) {
        m_storage->set(key, value);
        Config::global().load();
    }

    std::shared_ptr<StorageVolatile> m_storage;
    std::shared_ptr<CapturingLogger> m_logger;
    Poco::Net::HTTPClientSession m_session{"127.0.0.1", 8080};
};

TEST_F(ProxyConfigTest, EmptyTypeMeansDirectAndSilent) {
    set("proxy-type", "");
    set("proxy-host", "127.0.0.2");
    set("proxy-port", "3128");
    applyProxyConfig(m_session);
    EXPECT_EQ(m_session.getProxyHost(), "");
    EXPECT_TRUE(m_logger->lines().empty());
}

// An agent installed without a proxy has no "proxy-type" at all: that is
// the default (direct), and every connection asks, so nothing is logged.
TEST_F(ProxyConfigTest, AbsentTypeIsDirectAndSilent) {
    set("proxy-host", "127.0.0.2");
    set("proxy-port", "3128");
    applyProxyConfig(m_session);
    EXPECT_EQ(m_session.getProxyHost(), "");
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(ProxyConfigTest, TypeNoneUsesTheProxyWithoutCredentials) {
    set("proxy-type", "none");
    set("proxy-host", "127.0.0.2");
    set("proxy-port", "3128");
    set("proxy-user", "u");
    set("proxy-pass", "p");
    applyProxyConfig(m_session);
    EXPECT_EQ(m_session.getProxyHost(), "127.0.0.2");
    EXPECT_EQ(m_session.getProxyPort(), 3128);
    EXPECT_EQ(m_session.getProxyUsername(), "");
    EXPECT_EQ(m_session.getProxyPassword(), "");
}

TEST_F(ProxyConfigTest, TypeBasicAddsCredentialsAndNeverLogsThem) {
    set("proxy-type", "basic");
    set("proxy-host", "proxy.internal");
    set("proxy-port", "8081");
    set("proxy-user", "operator");
    set("proxy-pass", "s3cret-pass");
    applyProxyConfig(m_session);
    EXPECT_EQ(m_session.getProxyHost(), "proxy.internal");
    EXPECT_EQ(m_session.getProxyPort(), 8081);
    EXPECT_EQ(m_session.getProxyUsername(), "operator");
    EXPECT_EQ(m_session.getProxyPassword(), "s3cret-pass");
    EXPECT_EQ(m_logger->countContaining("s3cret"), 0u);
}

TEST_F(ProxyConfigTest, MissingValuesLeaveTheSessionAsFarAsConfigured) {
    set("proxy-type", "basic");
    applyProxyConfig(m_session);
    EXPECT_EQ(m_session.getProxyHost(), "");
    EXPECT_EQ(m_logger->countContaining(
                  "3 Error retrieving proxy config: StorageException: No storage found for proxy-host"),
              1u);

    set("proxy-host", "127.0.0.2");
    set("proxy-port", "3128");
    set("proxy-user", "operator");
    applyProxyConfig(m_session);
    // Proxy set, no credentials: the password is missing.
    EXPECT_EQ(m_session.getProxyHost(), "127.0.0.2");
    EXPECT_EQ(m_session.getProxyUsername(), "");
    EXPECT_EQ(m_logger->countContaining("No storage found for proxy-pass"), 1u);
}

TEST_F(ProxyConfigTest, ABadPortThrowsWithTheSessionUnchanged) {
    set("proxy-type", "none");
    set("proxy-host", "127.0.0.2");
    set("proxy-port", "http");
    EXPECT_THROW(applyProxyConfig(m_session), std::invalid_argument);
    set("proxy-port", "99999999999");
    EXPECT_THROW(applyProxyConfig(m_session), std::out_of_range);
    EXPECT_EQ(m_session.getProxyHost(), "");
}

struct ErrorTextCase {
    Poco::Net::HTTPResponse::HTTPStatus status;
    std::string text;
};

TEST(HttpErrorText, TextsPerStatus) {
    const ErrorTextCase cases[] = {
        {Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "404 tenant not found"},
        {Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "500 tenant is not started or agent secret mismatch"},
        {Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "401 agent secret mismatch"},
        {Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "503 Service Unavailable"},
        {Poco::Net::HTTPResponse::HTTP_MULTIPLE_CHOICES, "300 Multiple Choices"},
    };
    for (const ErrorTextCase& c : cases) {
        Poco::Net::HTTPResponse response(c.status);
        EXPECT_EQ(httpErrorText(response), c.text);
    }
    Poco::Net::HTTPResponse custom(Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "Tenant Disabled");
    EXPECT_EQ(httpErrorText(custom), "403 Tenant Disabled");
}

TEST(HttpErrorText, StatusBelow300FailsTheActorAssertion) {
    Poco::Net::HTTPResponse response(Poco::Net::HTTPResponse::HTTP_OK);
    try {
        httpErrorText(response);
        FAIL() << "no assertion";
    } catch (const ActorAbortException& error) {
        EXPECT_NE(error.text().find("response.getStatus() >= 300"), std::string::npos);
    }
}

TEST(BasicAuthorization, AppendsTheHeaderWithoutLineBreaks) {
    HttpRequest request;
    request.add_headers()->set_key("Accept");
    basicAuthorization(request, "u", "p");
    ASSERT_EQ(request.headers_size(), 2);
    EXPECT_EQ(request.headers(1).key(), "Authorization");
    EXPECT_EQ(request.headers(1).value(), "Basic dTpw");
    // Long credentials stay on one line.
    basicAuthorization(request, std::string(100, 'x'), std::string(100, 'y'));
    EXPECT_EQ(request.headers(2).value().find('\n'), std::string::npos);
    EXPECT_EQ(request.headers(2).value().size(), 6u + 268u);
}

}  // namespace
