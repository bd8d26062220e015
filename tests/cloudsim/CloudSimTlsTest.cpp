// The test cloud over TLS, with the test CA made at test time.

#include <string>

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include "agentlib/cloud/Authentication.h"
#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/TestCertificates.h"

using cloudsim::CloudSim;
using cloudsim::CloudSimOptions;
using cloudsim::UpgradeFault;
using cloudsim_test::receive;
using cloudsim_test::send;
using cloudsim_test::UpgradeOptions;
using cloudsim_test::upgrade;

namespace {

const std::string kTlsSecret = "tls-secret";

Poco::Net::Context::Ptr clientContext(const std::string& caFile) {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                                                             Poco::Net::Context::VERIFY_RELAXED, 9, false);
    return context;
}

class CloudSimTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Poco::Net::initializeSSL();
        // A certificate the client cannot verify fails the handshake rather
        // than asking anyone.
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject = new Poco::Net::RejectCertificateHandler(false);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, clientContext(""));
    }

    CloudSimTlsTest() : sim(CloudSimOptions{true, {}, 0, 16}) { sim.setSecret(kTlsSecret); }

    UpgradeOptions trusted() {
        UpgradeOptions options;
        options.token = Auth::signedToken(kTlsSecret);
        options.context = clientContext(cloudsim::TestCertificates::shared()->caFile());
        return options;
    }

    CloudSim sim;
};

} // namespace

TEST_F(CloudSimTlsTest, UpgradesPingsAndEchoesOverTls) {
    EXPECT_EQ(sim.baseUrl(), "https://127.0.0.1:" + std::to_string(sim.port()));
    auto attempt = upgrade(sim, trusted());
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    EXPECT_TRUE(sim.connection(0).tokenValid);

    send(*attempt.socket, std::string("\x01\x00\x00\x00", 4), 0x89);
    auto pong = receive(*attempt.socket);
    EXPECT_EQ(pong.flags, 0x8A);
    EXPECT_EQ(pong.payload, std::string("\x01\x00\x00\x00", 4));

    for (int i = 0; i < 20; ++i) {
        std::string payload = "frame " + std::to_string(i);
        send(*attempt.socket, payload);
        ASSERT_TRUE(sim.sendFrame(0, "pushed " + std::to_string(i)));
        // Echo and push may come in either order.
        std::string a = receive(*attempt.socket).payload;
        std::string b = receive(*attempt.socket).payload;
        EXPECT_TRUE((a == payload && b == "pushed " + std::to_string(i))
                    || (b == payload && a == "pushed " + std::to_string(i)))
            << a << " / " << b;
    }
}

TEST_F(CloudSimTlsTest, ClientWithoutTheTestCaRefusesTheServer) {
    UpgradeOptions options = trusted();
    options.context = clientContext("");
    auto attempt = upgrade(sim, options);
    EXPECT_FALSE(attempt.socket);
    EXPECT_FALSE(attempt.errorName.empty());
    EXPECT_EQ(sim.connectionCount(), 0u);
}

TEST_F(CloudSimTlsTest, CertificateNamesLoopbackAndChainsToTheCa) {
    auto certificates = cloudsim::TestCertificates::shared();
    Poco::Net::X509Certificate server(certificates->server().certFile);
    Poco::Net::X509Certificate ca(certificates->caFile());
    EXPECT_EQ(server.commonName(), "127.0.0.1");
    EXPECT_TRUE(server.issuedBy(ca));
    EXPECT_EQ(server.signatureAlgorithm(), "sha256WithRSAEncryption");
}

TEST_F(CloudSimTlsTest, RedirectToPlainHttpIsOffered) {
    CloudSim plain;
    sim.setFault(UpgradeFault::redirect(308, plain.baseUrl() + "/agents/x/api"));
    auto attempt = upgrade(sim, trusted());
    EXPECT_FALSE(attempt.socket);
    EXPECT_EQ(attempt.response.getStatus(), 308);
    EXPECT_EQ(attempt.response.get("Location", ""), plain.baseUrl() + "/agents/x/api");
}

TEST_F(CloudSimTlsTest, WrongAcceptOverTls) {
    sim.setFault(UpgradeFault::wrongAccept());
    auto attempt = upgrade(sim, trusted());
    EXPECT_EQ(attempt.errorCode, Poco::Net::WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
}
