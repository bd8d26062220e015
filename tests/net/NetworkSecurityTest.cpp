// The two TLS client contexts against a local TLS server with test
// certificates made at test time.

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TlsTestPeer.h"
#include "actor/ActorTestSupport.h"
#include "agentlib/net/NetworkSecurity.h"

namespace {

// Connects, checks the peer, and reads what the server sends.
std::string fetch(Poco::Net::Context::Ptr context, const Poco::Net::SocketAddress& address, const std::string& host) {
    Poco::Net::SecureStreamSocket socket(context);
    socket.setPeerHostName(host);
    socket.connect(address);
    char buffer[16];
    int n = socket.receiveBytes(buffer, sizeof buffer);
    return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

void trust(Poco::Net::Context& context, const std::string& caFile) {
    FILE* file = std::fopen(caFile.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(context.sslContext()), ca), 1);
    X509_free(ca);
}

class NetworkSecurityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initNetworkSecurity();
        s_material = new TestCertificates();
        s_material->makeCa("rogue");
        s_material->makeServer("rogueServer", "rogue");
        s_material->makeCa("trusted");
        s_material->makeServer("server", "trusted");
        trust(*clientContextVerifying(), s_material->path("trusted.pem"));
    }
    static void TearDownTestSuite() {
        delete s_material;
        s_material = nullptr;
    }
    void SetUp() override {
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
    }
    void TearDown() override { setMainLogger(nullptr); }

    static TestCertificates* s_material;
    std::shared_ptr<CapturingLogger> m_logger;
};

TestCertificates* NetworkSecurityTest::s_material = nullptr;

TEST_F(NetworkSecurityTest, VerifyingContextRefusesAnUntrustedChain) {
    TlsTestServer server(*s_material, "rogueServer");
    EXPECT_THROW(fetch(clientContextVerifying(), server.address(), "localhost"), Poco::Exception);
}

TEST_F(NetworkSecurityTest, NonVerifyingContextAcceptsAnUntrustedChain) {
    TlsTestServer server(*s_material, "rogueServer");
    EXPECT_EQ(fetch(clientContextNoVerify(), server.address(), "localhost"), "hello");
}

TEST_F(NetworkSecurityTest, VerifyingContextAcceptsOnceTheCaIsTrusted) {
    TestCertificates fresh;
    fresh.makeCa("late");
    fresh.makeServer("lateServer", "late");
    {
        TlsTestServer server(fresh, "lateServer");
        EXPECT_THROW(fetch(clientContextVerifying(), server.address(), "localhost"), Poco::Exception);
    }
    trust(*clientContextVerifying(), fresh.path("late.pem"));
    TlsTestServer server(fresh, "lateServer");
    EXPECT_EQ(fetch(clientContextVerifying(), server.address(), "localhost"), "hello");
}

TEST_F(NetworkSecurityTest, VerifyingContextChecksTheHostName) {
    {
        TlsTestServer server(*s_material, "server");
        EXPECT_EQ(fetch(clientContextVerifying(), server.address(), "localhost"), "hello");
    }
    TlsTestServer server(*s_material, "server");
    EXPECT_THROW(fetch(clientContextVerifying(), server.address(), "cloud.example"), Poco::Exception);
}

TEST_F(NetworkSecurityTest, ACloseWithoutCloseNotifyReadsAsAClose) {
    TlsTestServer server(*s_material, "server", true);
    Poco::Net::SecureStreamSocket socket(clientContextVerifying());
    socket.setPeerHostName("localhost");
    socket.connect(server.address());
    char buffer[16];
    int total = 0;
    int n;
    while ((n = socket.receiveBytes(buffer + total, static_cast<int>(sizeof buffer) - total)) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(total)), "hello");
}

TEST_F(NetworkSecurityTest, ContextsOfferNoAnonymousOrNullSuitesBelowTls12) {
    for (const Poco::Net::Context::Ptr& context : {clientContextVerifying(), clientContextNoVerify()}) {
        SSL_CTX* ssl = context->sslContext();
        EXPECT_NE(SSL_CTX_get_options(ssl) & SSL_OP_IGNORE_UNEXPECTED_EOF, 0u);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl), 0 + TLS1_2_VERSION);
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ssl);
        ASSERT_NE(ciphers, nullptr);
        ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
            EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << SSL_CIPHER_get_name(cipher);
            EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << SSL_CIPHER_get_name(cipher);
        }
    }
    EXPECT_EQ(clientContextVerifying()->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    EXPECT_EQ(clientContextNoVerify()->verificationMode(), Poco::Net::Context::VERIFY_NONE);
}

TEST_F(NetworkSecurityTest, TheVerifyingContextIsTheDefaultAndStaysTheSame) {
    Poco::Net::Context* verifying = clientContextVerifying().get();
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), verifying);
    initNetworkSecurity();
    EXPECT_EQ(clientContextVerifying().get(), verifying);
    EXPECT_NE(clientContextNoVerify().get(), verifying);
}

TEST_F(NetworkSecurityTest, TheBuiltInBundleIsInTheVerifyingStore) {
    // More trust anchors than the default paths alone give when those are
    // empty; the bundle holds well over a hundred roots.
    X509_STORE* store = SSL_CTX_get_cert_store(clientContextVerifying()->sslContext());
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
}

}  // namespace

// OpenSSL's own clean-up at exit would free its locks while threads that
// leave on their own still take them as they end: it must not run. The
// check is an exit handler registered before OpenSSL is set up, so it runs
// after any handler OpenSSL would register; set-up fails once OpenSSL has
// been cleaned up.
TEST(NetworkSecurityDeathTest, OpenSslIsNotTornDownAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
            initNetworkSecurity();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
