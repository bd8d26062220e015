// Data transfers against a real core on loopback: passive and active data
// connections, the port walk and its exhaustion, upload sizes and limits,
// the reported names, abort and quit during an upload, and hosts other than
// the client trying the data side.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/schemas/DebugString.h"
#include "ftp/FtpTestSupport.h"

namespace {

using FtpDataTest = FtpTest;

const FtpUploaded& uploadedOf(const Received& r) { return r.message->v1().ftp().ftp_uploaded(); }

// A listener on 127.0.0.1 for active mode, and its PORT argument.
struct ActiveListener {
    Poco::Net::ServerSocket socket = loopbackListener();
    std::string portArgument(const char* address = "127,0,0,1") const {
        const int port = socket.address().port();
        return std::string(address) + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    }
};

TEST_F(FtpDataTest, UploadsAreReportedByteForByteWithTheirNamesAndClient) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    struct Case {
        std::string argument;
        std::string directory;
        std::string fileName;
        size_t size;
    };
    const std::vector<Case> cases = {
        {"backups/r1.cfg", "backups", "r1.cfg", 100000},  // the buffer grows twice and is trimmed
        {"/a/./b/../c.txt", "a", "c.txt", 10},
        {"r1.cfg", "", "r1.cfg", 32768},
        {"..\\..\\x.txt", "", "x.txt", 32769},
    };
    for (const auto& c : cases) {
        const std::string data = binaryContent(c.size, static_cast<unsigned>(c.size));
        EXPECT_EQ(upload(*client, c.argument, data), "226 Transfer complete.") << c.argument;
        Received report = takeReport(isUploaded);
        ASSERT_TRUE(report.message) << c.argument;
        const FtpUploaded& got = uploadedOf(report);
        EXPECT_EQ(got.directory(), c.directory) << c.argument;
        EXPECT_EQ(got.file_name(), c.fileName) << c.argument;
        EXPECT_EQ(got.username(), "tenant");
        EXPECT_EQ(got.client().addr(), std::string("\x7f\x00\x00\x01", 4));
        EXPECT_FALSE(got.client().has_port());
        EXPECT_EQ(got.content().size(), data.size());
        EXPECT_TRUE(got.content() == data) << c.argument;
        EXPECT_EQ(report.message->id, -8);
        EXPECT_TRUE(report.message->protocol.v1().IsInitialized());
    }
    // The content never reaches a log line: only its length.
    Received last;
    EXPECT_EQ(upload(*client, "secret.cfg", "enable secret 5 $1$abc"), "226 Transfer complete.");
    last = takeReport(isUploaded);
    const std::string text = shortDebugString(last.message->protocol.v1(), 0);
    EXPECT_EQ(text.find("enable secret"), std::string::npos) << text;
    EXPECT_NE(text.find("<22 bytes>"), std::string::npos) << text;
}

TEST_F(FtpDataTest, SizesBelowTheMinimumAndAboveTheMaximumFail) {
    setKey("FtpService.max-file-size", "50000");
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    struct Case {
        size_t size;
        bool delivered;
    };
    for (const Case& c : {Case{9, false}, Case{10, true}, Case{0, false}, Case{50000, true}, Case{50001, false},
                          Case{300000, false}}) {
        const std::string result = upload(*client, "f.bin", std::string(c.size, 'q'));
        if (c.delivered) {
            EXPECT_EQ(result, "226 Transfer complete.") << c.size;
            Received r = takeReport(isUploaded);
            ASSERT_TRUE(r.message);
            EXPECT_EQ(uploadedOf(r).content().size(), c.size);
        } else {
            EXPECT_EQ(result, "550 Can't store file.") << c.size;
            Received r = takeReport(isFtpLog(FtpLog::UPLOADING_FAILED));
            ASSERT_TRUE(r.message) << c.size;
            EXPECT_EQ(r.message->v1().ftp().ftp_log().cause(), std::strerror(EFBIG));
            EXPECT_EQ(r.message->v1().ftp().ftp_log().username(), "tenant");
        }
    }
    EXPECT_EQ(m_reports->count(isUploaded), 0u);
    EXPECT_EQ(client->command("NOOP"), "200 NOOP Command Successful.");
}

TEST_F(FtpDataTest, CommandsNeedANewDataConnectionAfterEachTransfer) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    EXPECT_EQ(upload(*client, "a.cfg", std::string(20, 'a')), "226 Transfer complete.");
    EXPECT_EQ(uploadedOf(takeReport(isUploaded)).file_name(), "a.cfg");
    EXPECT_EQ(client->command("STOR b.cfg"), "503 Bad sequence of commands.");
    // Paths that name no file or are too long are refused before any data connection.
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    for (const std::string& path : {std::string(".."), std::string("/"), std::string("a/.."), std::string(261, 'p')}) {
        EXPECT_EQ(client->command("STOR " + path), "501 Syntax error in arguments.") << path;
    }
    EXPECT_EQ(client->command("STOR"), "501 Syntax error in arguments.");
    EXPECT_EQ(client->command("APPE"), "501 Syntax error in arguments.");
    EXPECT_EQ(client->command("STOR ok.cfg"), "150 Connection accepted.");
    sendAllAndClose(data, std::string(30, 'o'));
    EXPECT_EQ(client->reply(), "226 Transfer complete.");
    EXPECT_EQ(uploadedOf(takeReport(isUploaded)).file_name(), "ok.cfg");
}

TEST_F(FtpDataTest, RestAppeAndTypeAChangeNothingInTheContent) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    const std::string data = "line one\r\nline two\nline three\r\n";
    EXPECT_EQ(client->command("TYPE A"), "200 ASCII transfer mode active.");
    EXPECT_EQ(client->command("REST 100"), "350 REST command successful.");
    EXPECT_EQ(upload(*client, "t.cfg", data), "226 Transfer complete.");
    EXPECT_EQ(uploadedOf(takeReport(isUploaded)).content(), data);
    const int fd = client->passiveData();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(client->command("APPE t.cfg"), "150 Connection accepted.");
    sendAllAndClose(fd, data);
    EXPECT_EQ(client->reply(), "226 Transfer complete.");
    EXPECT_EQ(uploadedOf(takeReport(isUploaded)).content(), data);
}

TEST_F(FtpDataTest, StouNamesTheFileItself) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    const int fd = client->passiveData();
    ASSERT_GE(fd, 0);
    const std::string first = client->command("STOU ignored");
    ASSERT_EQ(first.rfind("150 FILE: file.", 0), 0u) << first;
    const std::string name = first.substr(std::strlen("150 FILE: "));
    EXPECT_LT(std::stol(name.substr(5)), 9999999);
    EXPECT_EQ(client->reply(), "150 Connection accepted.");
    sendAllAndClose(fd, std::string(12, 's'));
    EXPECT_EQ(client->reply(), "226 Transfer complete.");
    const Received report = takeReport(isUploaded);
    ASSERT_TRUE(report.message);
    const FtpUploaded& got = uploadedOf(report);
    EXPECT_EQ(got.file_name(), name);
    EXPECT_EQ(got.directory(), "");
}

TEST_F(FtpDataTest, ActiveModeConnectsBackToTheClientOnly) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    ActiveListener listener;
    EXPECT_EQ(client->command("PORT " + listener.portArgument()), "200 PORT command successful.");
    EXPECT_EQ(client->command("STOR act/ive.cfg"), "150 Opening data channel.");
    Poco::Net::SocketAddress from;
    Poco::Net::StreamSocket data = listener.socket.acceptConnection(from);
    EXPECT_EQ(from.host().toString(), "127.0.0.1");
    EXPECT_GE(from.port(), m_firstDataPort);
    EXPECT_LT(from.port(), m_firstDataPort + 20);
    const std::string content = binaryContent(70000);
    for (size_t sent = 0; sent < content.size();) {
        const int n = data.sendBytes(content.data() + sent, static_cast<int>(content.size() - sent));
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    data.close();
    EXPECT_EQ(client->reply(), "226 Transfer complete.");
    const Received report = takeReport(isUploaded);
    ASSERT_TRUE(report.message);
    const FtpUploaded& got = uploadedOf(report);
    EXPECT_EQ(got.directory(), "act");
    EXPECT_TRUE(got.content() == content);

    // Malformed, empty, or another host's address: refused.
    for (const std::string& argument :
         {std::string("0,0,0,0,1,1"), listener.portArgument() + "x", std::string("127,0,0,1,0,0"),
          std::string("127,0,0,256,1,1"), std::string("127,0,0,1,1"), std::string("abc"),
          listener.portArgument("127,0,0,2"), listener.portArgument("10,1,2,3")}) {
        EXPECT_EQ(client->command("PORT " + argument), argument.back() == 'x' ? "200 PORT command successful."
                                                                            : "501 Syntax error in arguments.")
            << argument;
    }
    EXPECT_EQ(client->command("PORT"), "501 Syntax error in arguments.");
    // A port nobody listens on: 425 and a DATA_CONNECTION_FAILED report.
    const int closed = closedLoopbackTcpPort();
    EXPECT_EQ(client->command("PORT 127,0,0,1," + std::to_string(closed / 256) + "," + std::to_string(closed % 256)),
              "200 PORT command successful.");
    EXPECT_EQ(client->command("STOR x.cfg"), "150 Opening data channel.");
    EXPECT_EQ(client->reply(), "425 Can't open data connection.");
    Received failed = takeReport(isFtpLog(FtpLog::DATA_CONNECTION_FAILED));
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->v1().ftp().ftp_log().cause(), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(failed.message->v1().ftp().ftp_log().has_username());
    EXPECT_EQ(client->command("STOR x.cfg"), "503 Bad sequence of commands.");
}

TEST_F(FtpDataTest, PassivePortWalkUsesEveryPortOnceThenReports451) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    // Every port but one taken: PASV still finds it, wherever the walk starts.
    std::vector<Poco::Net::ServerSocket> taken;
    const int spare = m_firstDataPort + 13;
    for (int port = m_firstDataPort; port <= m_firstDataPort + 20; ++port) {
        if (port == spare) continue;
        Poco::Net::ServerSocket s;
        s.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), false, false);
        s.listen(1);
        taken.push_back(std::move(s));
    }
    for (int round = 0; round < 5; ++round) {
        const std::string answer = client->command("PASV");
        EXPECT_EQ(answer, "227 Entering Passive Mode (127,0,0,1," + std::to_string(spare / 256) + "," +
                              std::to_string(spare % 256) + ")");
    }
    // And the last one too: 451 and a report.
    Poco::Net::ServerSocket last;
    EXPECT_EQ(client->command("ABOR"), "226 ABOR command successful.");
    client->command("PORT " + ActiveListener().portArgument());  // gives back the passive port
    last.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(spare)), false, false);
    last.listen(1);
    EXPECT_EQ(client->command("PASV"), "451 Internal error - No more data port available.");
    Received report = takeReport(isFtpLog(FtpLog::DATA_CONNECTION_FAILED));
    ASSERT_TRUE(report.message);
    EXPECT_EQ(report.message->v1().ftp().ftp_log().cause(), "451 Internal error - No more data port available.");
    EXPECT_EQ(client->command("STOR x"), "503 Bad sequence of commands.");
}

TEST_F(FtpDataTest, PassiveConnectionsFromAnotherHostAreRefusedAndTheWaitIsBounded) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    m_core->setDataConnectTimeout(1500);
    auto client = loggedIn();
    const std::string answer = client->command("PASV");
    unsigned n[6];
    ASSERT_EQ(std::sscanf(answer.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2],
                          &n[3], &n[4], &n[5]),
              6);
    const unsigned port = n[4] * 256 + n[5];
    client->sendRaw("STOR injected.cfg\r\n");
    // A third host (127.0.0.2) connects first: closed; the client's own
    // connection then carries the upload.
    const int intruder = RawFtpClient::connectTo(port, "127.0.0.2");
    ASSERT_GE(intruder, 0);
    char byte;
    EXPECT_EQ(::recv(intruder, &byte, 1, 0), 0);
    ::close(intruder);
    const int own = RawFtpClient::connectTo(port);
    ASSERT_GE(own, 0);
    EXPECT_EQ(client->reply(), "150 Connection accepted.");
    sendAllAndClose(own, std::string(40, 'g'));
    EXPECT_EQ(client->reply(), "226 Transfer complete.");
    EXPECT_EQ(uploadedOf(takeReport(isUploaded)).content(), std::string(40, 'g'));

    // Nobody connects: 425 once the wait is over.
    EXPECT_EQ(client->command("PASV").substr(0, 4), "227 ");
    EXPECT_EQ(client->command("STOR late.cfg"), "425 Can't open data connection.");
    Received report = takeReport(isFtpLog(FtpLog::DATA_CONNECTION_FAILED));
    ASSERT_TRUE(report.message);
    EXPECT_EQ(report.message->v1().ftp().ftp_log().cause(), std::strerror(ETIMEDOUT));
}

TEST_F(FtpDataTest, SecondCommandsDuringAnUploadAndAbort) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR big.bin"), "150 Connection accepted.");
    const std::string part(50000, 'p');
    ASSERT_EQ(::send(data, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    EXPECT_EQ(client->command("STOR other"), "425 You're already connected.");
    EXPECT_EQ(client->command("PASV"), "425 You're already connected.");
    EXPECT_EQ(client->command("PORT 127,0,0,1,1,1"), "501 Syntax error in arguments.");
    EXPECT_EQ(client->command("REST 5"), "501 Syntax error in arguments.");
    EXPECT_EQ(client->command("ABOR"), "426 Previous command has been finished abnormally.");
    EXPECT_EQ(client->reply(), "226 ABOR command successful.");
    // What arrived is not the file: nothing is delivered.
    Received failed = takeReport(isFtpLog(FtpLog::UPLOADING_FAILED));
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(m_reports->count(isUploaded), 0u);
    ::close(data);
    EXPECT_EQ(client->command("NOOP"), "200 NOOP Command Successful.");
    EXPECT_EQ(upload(*client, "after.cfg", std::string(11, 'a')), "226 Transfer complete.");
}

TEST_F(FtpDataTest, QuitDuringAnUploadStillDeliversIt) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR q.cfg"), "150 Connection accepted.");
    EXPECT_EQ(client->command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(client->closedByServer());
    const std::string content = binaryContent(200000);
    sendAllAndClose(data, content);
    Received report = takeReport(isUploaded);
    ASSERT_TRUE(report.message);
    EXPECT_TRUE(uploadedOf(report).content() == content);
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 0; }));
}

TEST_F(FtpDataTest, ForcedCloseEndsTheUploadWithTheControlConnection) {
    setKey("FtpService.force-close-ftp-data-sockets", "1");
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR q.cfg"), "150 Connection accepted.");
    ::send(data, "partial data", 12, MSG_NOSIGNAL);
    EXPECT_EQ(client->command("QUIT"), "221 Goodbye.");
    Received report = takeReport(isFtpLog(FtpLog::UPLOADING_FAILED));
    ASSERT_TRUE(report.message);
    EXPECT_EQ(m_reports->count(isUploaded), 0u);
    ::close(data);
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 0; }));
}

TEST_F(FtpDataTest, DataConnectionSilentForTheNoTransferLimitFailsTheUpload) {
    ASSERT_NO_FATAL_FAILURE(startCore(50, 1));
    auto client = loggedIn();
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR silent.cfg"), "150 Connection accepted.");
    ASSERT_EQ(::send(data, "partial", 7, MSG_NOSIGNAL), 7);
    // Nothing more, and the data connection stays open.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->reply(), "550 Can't store file.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    Received failed = takeReport(isFtpLog(FtpLog::UPLOADING_FAILED));
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->v1().ftp().ftp_log().cause(), std::strerror(ETIMEDOUT));
    EXPECT_EQ(m_reports->count(isUploaded), 0u);
    // The server let the data connection go.
    pollfd p{data, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
    char byte;
    EXPECT_LE(::recv(data, &byte, 1, 0), 0);
    ::close(data);
    // The control connection serves again, until its own idle limit.
    EXPECT_EQ(upload(*client, "after.cfg", std::string(11, 'a')), "226 Transfer complete.");
    ASSERT_TRUE(takeReport(isUploaded).message);
}

TEST_F(FtpDataTest, StalledUploadsAndTeardownUnderLoad) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    const size_t baseline = m_core->threadCount();
    // Clients that stall mid-upload, clients that never log in, and
    // uploads running while the core is torn down.
    std::vector<std::unique_ptr<RawFtpClient>> clients;
    std::vector<int> dataSockets;
    for (int i = 0; i < 8; ++i) {
        auto c = loggedIn();
        const int data = c->passiveData();
        ASSERT_GE(data, 0);
        EXPECT_EQ(c->command("STOR s" + std::to_string(i)), "150 Connection accepted.");
        ::send(data, "stalled", 7, MSG_NOSIGNAL);
        dataSockets.push_back(data);
        clients.push_back(std::move(c));
    }
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawFtpClient>(m_port));
        clients.back()->reply();
    }
    std::atomic<bool> stop{false};
    std::thread load([&] {
        while (!stop) {
            RawFtpClient c(m_port);
            if (c.reply().rfind("220", 0) != 0) break;
            if (c.command("USER tenant").rfind("331", 0) != 0) break;
            if (c.command("PASS secret") != "230 User Logged In.") break;
            const int fd = c.passiveData();
            if (fd < 0) break;
            c.sendRaw("STOR l.cfg\r\n");
            sendAllAndClose(fd, std::string(5000, 'l'));
        }
    });
    ASSERT_TRUE(eventually([&] { return m_core->threadCount() >= baseline + 24; }));
    m_core.reset();  // returns only when every thread of the core has ended
    stop = true;
    load.join();
    for (int fd : dataSockets) ::close(fd);
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
    // The stalled uploads end as failures, never as delivered files.
    for (int i = 0; i < 8; ++i) {
        Received failed = takeReport([](const Message& m) {
            return m.v1().ftp().ftp_log().code() == FtpLog::UPLOADING_FAILED &&
                   m.v1().ftp().ftp_log().cause() == std::strerror(ECONNABORTED);
        });
        EXPECT_TRUE(failed.message) << i;
    }
    EXPECT_EQ(m_reports->count([](const Message& m) { return m.v1().ftp().ftp_uploaded().file_name().rfind("s", 0) == 0; }),
              0u);
}

}  // namespace
