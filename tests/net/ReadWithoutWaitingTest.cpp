// Reads that do not wait, over plain TCP and over TLS: what was sent is read
// whole whatever the pieces it arrives in, the end of the stream is told apart
// from "nothing now", and a quiet socket answers at once.

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/net/ReadWithoutWaiting.h"
#include "net/TestCertificates.h"

namespace {

enum class Link { Plain, Tls, TlsReadingAhead };

// One connection on 127.0.0.1, the client's end read as the collector reads
// it; GetParam() says how it speaks. A TLS client that reads ahead may hold
// whole records the kernel no longer shows.
class ReadWithoutWaitingTest : public ::testing::TestWithParam<Link> {
protected:
    static void SetUpTestSuite() {
        s_certificates = new TestCertificates();
        s_certificates->makeCa("ca");
        s_certificates->makeServer("device", "ca");
    }
    static void TearDownTestSuite() {
        delete s_certificates;
        s_certificates = nullptr;
    }

    void SetUp() override {
        const Poco::Net::SocketAddress any("127.0.0.1", 0);
        if (GetParam() != Link::Plain) {
            Poco::Net::Context::Ptr serverContext =
                new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, s_certificates->path("device.key"),
                                       s_certificates->path("device.pem"), "", Poco::Net::Context::VERIFY_NONE);
            Poco::Net::SecureServerSocket listener(any, 1, serverContext);
            std::thread accept([&] {
                Poco::Net::SecureStreamSocket accepted(listener.acceptConnection());
                accepted.completeHandshake();
                m_server = std::make_unique<Poco::Net::StreamSocket>(accepted);
            });
            Poco::Net::Context::Ptr clientContext =
                new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
            if (GetParam() == Link::TlsReadingAhead) SSL_CTX_set_read_ahead(clientContext->sslContext(), 1);
            Poco::Net::SecureStreamSocket client(listener.address(), clientContext);
            client.completeHandshake();
            accept.join();
            m_client = std::make_unique<Poco::Net::StreamSocket>(client);
        } else {
            Poco::Net::ServerSocket listener(any, 1);
            m_client = std::make_unique<Poco::Net::StreamSocket>(listener.address());
            m_server = std::make_unique<Poco::Net::StreamSocket>(listener.acceptConnection());
        }
    }

    // The parts leave in one segment, so that they reach the client's kernel
    // together: one TLS record each, behind one another.
    void sendTogether(const std::vector<std::string>& parts) {
        const int fd = static_cast<int>(m_server->impl()->sockfd());
        int on = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
        for (const std::string& part : parts) m_server->sendBytes(part.data(), static_cast<int>(part.size()));
        on = 0;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    }

    // Waits until the client's socket is readable, as the select actor would
    // say; false after five seconds.
    bool awaitReadable() {
        pollfd entry{static_cast<int>(m_client->impl()->sockfd()), POLLIN, 0};
        return ::poll(&entry, 1, 5000) == 1;
    }

    // Reads with `block`-byte reads until a read finds nothing now or the
    // end; what was read, and the last read's answer.
    std::pair<std::string, int> readAvailable(int block) {
        ReadWithoutWaiting reads(*m_client);
        std::string text;
        std::vector<char> buffer(static_cast<size_t>(block));
        for (;;) {
            const int n = reads.read(buffer.data(), block);
            if (n <= 0) return {text, n};
            text.append(buffer.data(), static_cast<size_t>(n));
        }
    }

    // Reads as the owner of the socket does, again after each readable
    // report, until `wanted` bytes came or a read found the end; what was
    // read and the last read's answer. A read that leaves bytes behind in
    // the TLS layer with nothing more on the way gets no readable report and
    // ends in a failed wait.
    std::pair<std::string, int> readAsReported(size_t wanted, int block) {
        std::string text;
        int last = ReadWithoutWaiting::kNothingNow;
        while (text.size() < wanted && last != 0) {
            if (!awaitReadable()) {
                ADD_FAILURE() << "no readable report; read so far: " << text.size() << " bytes";
                break;
            }
            const auto [more, answer] = readAvailable(block);
            text += more;
            last = answer;
        }
        return {text, last};
    }

    static TestCertificates* s_certificates;
    std::unique_ptr<Poco::Net::StreamSocket> m_server;
    std::unique_ptr<Poco::Net::StreamSocket> m_client;
};

TestCertificates* ReadWithoutWaitingTest::s_certificates = nullptr;

TEST_P(ReadWithoutWaitingTest, PartsThatCameTogetherAreAllReadAfterAShortRead) {
    sendTogether({"first", "second", "third"});
    const auto [text, last] = readAsReported(16, 4096);
    EXPECT_EQ(text, "firstsecondthird");
    EXPECT_EQ(last, ReadWithoutWaiting::kNothingNow);
}

TEST_P(ReadWithoutWaitingTest, AMessageReadInPiecesSmallerThanItIsReadWhole) {
    const std::string message(1000, 'm');
    sendTogether({message});
    const auto [text, last] = readAsReported(message.size(), 10);
    EXPECT_EQ(text, message);
    EXPECT_EQ(last, ReadWithoutWaiting::kNothingNow);
}

TEST_P(ReadWithoutWaitingTest, RecordsOfTheLargestSizeAreReadOneAfterAnother) {
    const std::string message(3 * 16384 + 100, 'r');
    sendTogether({message});
    const auto [text, last] = readAsReported(message.size(), 64 * 1024);
    EXPECT_EQ(text, message);
    EXPECT_EQ(last, ReadWithoutWaiting::kNothingNow);
}

TEST_P(ReadWithoutWaitingTest, AQuietSocketAnswersNothingNowAndStaysUsable) {
    EXPECT_EQ(readAvailable(4096), std::make_pair(std::string(), ReadWithoutWaiting::kNothingNow));
    sendTogether({"later"});
    EXPECT_EQ(readAsReported(5, 4096).first, "later");
}

TEST_P(ReadWithoutWaitingTest, TheEndAfterTheLastBytesIsReadAsTheEnd) {
    sendTogether({"bye"});
    m_server->close();  // over TLS, the TLS close first
    const auto [text, last] = readAsReported(1000, 4096);
    EXPECT_EQ(text, "bye");
    EXPECT_EQ(last, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, ReadWithoutWaitingTest,
                         ::testing::Values(Link::Plain, Link::Tls, Link::TlsReadingAhead),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             switch (info.param) {
                                 case Link::Plain: return "Plain";
                                 case Link::Tls: return "Tls";
                                 case Link::TlsReadingAhead: return "TlsReadingAhead";
                             }
                             return "";
                         });

}  // namespace
