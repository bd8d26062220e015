// Hostile clients against a real core on loopback, each beside a
// well-behaved client that must still be served: a client that never reads
// its replies, many connections from one address, parallel password
// guessing, passive listeners hoarded, uploads trickled, and uploads that
// would take more memory than the budget allows.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agentlib/ftp/FtpUploadBudget.h"
#include "ftp/FtpTestSupport.h"

namespace {

using FtpHostileTest = FtpTest;

// The port of a 227 reply, or -1.
int passivePort(const std::string& answer) {
    unsigned n[6];
    if (std::sscanf(answer.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4],
                    &n[5]) != 6) {
        return -1;
    }
    return static_cast<int>(n[4] * 256 + n[5]);
}

TEST_F(FtpHostileTest, AClientThatNeverReadsItsRepliesLosesItsSlotAtTheNoLoginLimit) {
    setKey("FtpService.max-connections", "1");
    ASSERT_NO_FATAL_FAILURE(startCore());
    m_core.reset();
    m_core = std::make_unique<FtpServerCore>();
    m_core->setOwner(m_owner);
    m_core->setNoLoginLimit(1);
    ASSERT_TRUE(m_core->setDataPortRange(static_cast<uint16_t>(m_firstDataPort), 20));
    ASSERT_TRUE(m_core->startListening(loopback(), static_cast<uint16_t>(m_port)));
    ASSERT_TRUE(m_core->startAccepting());
    m_user = m_core->addUser("tenant", "secret", "/");
    m_core->setUserLimits(m_user, FtpServerCore::kMayStore, 0);

    // Junk lines, each answered with a longer reply, until neither side's
    // buffers take more: the server's control thread then waits to send.
    RawFtpClient hostile(m_port);
    ASSERT_TRUE(hostile.connected());
    std::string lines;
    for (int i = 0; i < 1024; ++i) lines += "X\r\n";
    for (;;) {
        pollfd out{hostile.fd(), POLLOUT, 0};
        if (::poll(&out, 1, 500) <= 0) break;
        if (::send(hostile.fd(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
    }
    ASSERT_EQ(m_core->connectionCount(), 1u);
    // The send has a deadline: the connection ends and the slot is free.
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 0; }));
    auto client = loggedIn();
    EXPECT_EQ(upload(*client, "after.cfg", std::string(20, 'a')), "226 Transfer complete.");
}

// Idle connections from one address up to its limits; the next from it is
// refused, one from another address is served.
struct AddressLimitCase {
    const char* name;
    const char* perAddress;
    const char* pendingPerAddress;
    int loggedIn;  // held from 127.0.0.1 first, logged in
    int idle;      // then held from 127.0.0.1, never logged in
    int refused;   // further connections from 127.0.0.1, each refused
};

class FtpAddressLimits : public FtpTest, public ::testing::WithParamInterface<AddressLimitCase> {};

TEST_P(FtpAddressLimits, OneAddressCannotTakeEverySlot) {
    const AddressLimitCase& c = GetParam();
    setKey("FtpService.max-connections-per-address", c.perAddress);
    setKey("FtpService.max-pending-logins-per-address", c.pendingPerAddress);
    ASSERT_NO_FATAL_FAILURE(startCore());
    std::vector<std::unique_ptr<RawFtpClient>> held;
    for (int i = 0; i < c.loggedIn; ++i) held.push_back(loggedIn());
    for (int i = 0; i < c.idle; ++i) {
        held.push_back(std::make_unique<RawFtpClient>(m_port, "127.0.0.1"));
        EXPECT_EQ(held.back()->reply().substr(0, 4), "220 ");
    }
    for (int i = 0; i < c.refused; ++i) {
        RawFtpClient refused(m_port, "127.0.0.1");
        EXPECT_EQ(refused.reply(), "421 Too many connections from your address.");
        EXPECT_TRUE(refused.closedByServer());
    }

    RawFtpClient other(m_port, "127.0.0.2");
    ASSERT_TRUE(other.login("tenant", "secret"));
    EXPECT_EQ(upload(other, "other.cfg", std::string(20, 'o')), "226 Transfer complete.");
    // A connection of the address that ends makes room for it again.
    held.back()->command("QUIT");
    EXPECT_TRUE(held.back()->closedByServer());
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == held.size(); }));
    RawFtpClient again(m_port, "127.0.0.1");
    EXPECT_EQ(again.reply().substr(0, 4), "220 ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpAddressLimits,
    ::testing::Values(AddressLimitCase{"ConnectionsOfOneAddress", "4", "0", 2, 2, 1},
                      AddressLimitCase{"ConnectionsNotLoggedInHaveATighterLimit", "10", "3", 1, 3, 1},
                      AddressLimitCase{"TwoHundredIdleConnectionsUnderTheDefaults", "50", "20", 0, 20, 180}),
    [](const ::testing::TestParamInfo<AddressLimitCase>& info) { return std::string(info.param.name); });

TEST_F(FtpHostileTest, ParallelGuessesLockTheAddressOutAndLogItOnce) {
    setKey("LoginGuard.delay", "1");
    setKey("LoginGuard.lockout-failures", "4");
    setKey("LoginGuard.lockout-duration", "600000");
    ASSERT_NO_FATAL_FAILURE(startCore());
    std::vector<std::unique_ptr<RawFtpClient>> guessers;
    for (int i = 0; i < 4; ++i) {
        guessers.push_back(std::make_unique<RawFtpClient>(m_port, "127.0.0.3"));
        guessers.back()->reply();
        guessers.back()->command("USER tenant");
    }
    for (auto& g : guessers) g->sendRaw("PASS guess\r\n");
    for (auto& g : guessers) EXPECT_EQ(g->reply(), "530 Login or password incorrect!");
    // Even the right password is refused from that address now.
    RawFtpClient locked(m_port, "127.0.0.3");
    locked.reply();
    locked.command("USER tenant");
    EXPECT_EQ(locked.command("PASS secret"), "421 Too many failed logins from your address; try again later.");
    EXPECT_TRUE(locked.closedByServer());
    for (auto& g : guessers) EXPECT_EQ(g->command("PASS guess"), "421 Too many failed logins from your address; try again later.");
    EXPECT_EQ(m_logger->countContaining("FTP server: 4 failed logins from 127.0.0.3"), 1u);
    EXPECT_EQ(m_logger->countContaining("failed logins from"), 1u);
    // A device at another address is served as ever.
    RawFtpClient device(m_port, "127.0.0.4");
    ASSERT_TRUE(device.login("tenant", "secret"));
    EXPECT_EQ(upload(device, "device.cfg", std::string(20, 'd')), "226 Transfer complete.");
}

TEST_F(FtpHostileTest, PassiveListenersAreCappedPerAddressAndCloseAtTheDataConnectTimeOut) {
    setKey("FtpService.max-passive-per-address", "2");
    ASSERT_NO_FATAL_FAILURE(startCore());
    m_core->setDataConnectTimeout(300);
    std::vector<std::unique_ptr<RawFtpClient>> hoarders;
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        hoarders.push_back(loggedIn());
        ports.push_back(passivePort(hoarders.back()->command("PASV")));
        ASSERT_GT(ports.back(), 0);
    }
    auto third = loggedIn();
    EXPECT_EQ(third->command("PASV"), "425 Too many data connections waiting for your address.");
    RawFtpClient other(m_port, "127.0.0.2");
    ASSERT_TRUE(other.login("tenant", "secret"));
    EXPECT_EQ(upload(other, "other.cfg", std::string(20, 'o')), "226 Transfer complete.");
    // Unused, the listeners close at the time-out and their ports are free.
    for (int port : ports) {
        EXPECT_TRUE(eventually([&] {
            const int fd = RawFtpClient::connectTo(static_cast<unsigned>(port));
            if (fd >= 0) ::close(fd);
            return fd < 0;
        })) << port;
    }
    EXPECT_EQ(hoarders.front()->command("STOR late.cfg"), "425 Can't open data connection.");
    EXPECT_EQ(upload(*third, "third.cfg", std::string(20, 't')), "226 Transfer complete.");
}

// A byte now and then keeps clear of the silence limit; the upload's own
// limits end it with 426 and nothing is delivered.
struct TrickleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
};

class FtpTrickledUpload : public FtpTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(FtpTrickledUpload, IsAbortedWith426AndNotDelivered) {
    for (const auto& [key, value] : GetParam().keys) setKey(key, value);
    ASSERT_NO_FATAL_FAILURE(startCore(50, 60));
    auto client = loggedIn();
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR slow.cfg"), "150 Connection accepted.");
    // One byte each time the control connection stayed quiet for 20 ms.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < guard) {
        if (::send(data, "t", 1, MSG_NOSIGNAL) != 1) break;
        pollfd quiet{client->fd(), POLLIN, 0};
        if (::poll(&quiet, 1, 20) != 0) break;
    }
    EXPECT_EQ(client->reply(), "426 Connection closed; transfer aborted.");
    Received failed = takeReport(isFtpLog(FtpLog::UPLOADING_FAILED));
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(m_reports->count(isUploaded), 0u);
    ::close(data);
    EXPECT_EQ(upload(*client, "after.cfg", std::string(20, 'a')), "226 Transfer complete.");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FtpTrickledUpload,
    ::testing::Values(TrickleCase{"OverallDeadline",
                                  {{"FtpService.max-upload-duration", "400"}, {"FtpService.min-upload-rate", "0"}}},
                      TrickleCase{"MinimumRate",
                                  {{"FtpService.max-upload-duration", "0"},
                                   {"FtpService.min-upload-rate", "100000"},
                                   {"FtpService.min-upload-rate-after", "300"}}}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return std::string(info.param.name); });

TEST_F(FtpHostileTest, UploadsAndFilesWaitingForTheCloudStayWithinTheByteBudget) {
    constexpr size_t kBudget = 1 << 20;
    constexpr size_t kFile = 700 << 10;
    setKey("FtpService.max-upload-memory", std::to_string(kBudget));
    ASSERT_NO_FATAL_FAILURE(startCore());
    const std::shared_ptr<FtpUploadBudget>& budget = FtpUploadBudget::global();
    budget->resetPeak();
    auto client = loggedIn();
    const std::string first = binaryContent(kFile, 1);
    EXPECT_EQ(upload(*client, "first.bin", first), "226 Transfer complete.");
    // Its report waits (here in the owner's inbox) and keeps its bytes.
    ASSERT_TRUE(eventually([&] { return m_reports->count(isUploaded) == 1; }));
    EXPECT_EQ(budget->used(), kFile);

    // A second file does not fit beside it: 452, and the first is kept whole.
    EXPECT_EQ(upload(*client, "second.bin", binaryContent(kFile, 2)),
              "452 Requested action not taken. Insufficient storage space in system.");
    ASSERT_TRUE(takeReport(isFtpLog(FtpLog::UPLOADING_FAILED)).message);
    EXPECT_LE(budget->peak(), kBudget);
    // With less room than the first file holds, STOR is refused before any data.
    setKey("FtpService.max-upload-memory", std::to_string(kFile));
    const int data = client->passiveData();
    ASSERT_GE(data, 0);
    EXPECT_EQ(client->command("STOR third.bin"), "452 Requested action not taken. Insufficient storage space in system.");
    ::close(data);
    setKey("FtpService.max-upload-memory", std::to_string(kBudget));

    {
        Received kept = takeReport(isUploaded);
        ASSERT_TRUE(kept.message);
        EXPECT_TRUE(kept.message->v1().ftp().ftp_uploaded().content() == first);
    }
    // Sent on (here: let go), its bytes return to the budget.
    EXPECT_TRUE(eventually([&] { return budget->used() == 0; }));
    EXPECT_EQ(upload(*client, "second.bin", binaryContent(kFile, 2)), "226 Transfer complete.");
    EXPECT_LE(budget->peak(), kBudget);
}

TEST_F(FtpHostileTest, ConcurrentLargeUploadsTakeNoMoreThanTheBudgetAndEachAcceptedFileArrivesWhole) {
    constexpr size_t kBudget = 3 << 20;
    constexpr size_t kFile = 1 << 20;
    constexpr int kUploads = 8;
    setKey("FtpService.max-upload-memory", std::to_string(kBudget));
    ASSERT_NO_FATAL_FAILURE(startCore());
    const std::shared_ptr<FtpUploadBudget>& budget = FtpUploadBudget::global();
    budget->resetPeak();
    std::vector<std::unique_ptr<RawFtpClient>> clients;
    std::vector<int> data;
    for (int i = 0; i < kUploads; ++i) {
        clients.push_back(loggedIn());
        data.push_back(clients.back()->passiveData());
        ASSERT_GE(data.back(), 0);
        EXPECT_EQ(clients.back()->command("STOR big" + std::to_string(i) + ".bin"), "150 Connection accepted.");
    }
    // Every upload is in flight at once; the files stay in the owner's inbox.
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i) {
        senders.emplace_back([fd = data[i], i] { sendAllAndClose(fd, binaryContent(kFile, static_cast<unsigned>(i))); });
    }
    for (auto& t : senders) t.join();
    int accepted = 0;
    for (auto& c : clients) {
        const std::string reply = c->reply();
        if (reply == "226 Transfer complete.") {
            ++accepted;
        } else {
            EXPECT_EQ(reply, "452 Requested action not taken. Insufficient storage space in system.");
        }
    }
    EXPECT_GE(accepted, 1);
    EXPECT_LT(accepted, kUploads);
    EXPECT_LE(budget->peak(), kBudget);
    ASSERT_TRUE(eventually([&] { return m_reports->count(isUploaded) == static_cast<size_t>(accepted); }));
    for (int i = 0; i < accepted; ++i) {
        Received file = takeReport(isUploaded);
        ASSERT_TRUE(file.message);
        const std::string& name = file.message->v1().ftp().ftp_uploaded().file_name();
        const unsigned seed = static_cast<unsigned>(std::stoi(name.substr(3)));
        EXPECT_TRUE(file.message->v1().ftp().ftp_uploaded().content() == binaryContent(kFile, seed)) << name;
    }
}

}  // namespace
