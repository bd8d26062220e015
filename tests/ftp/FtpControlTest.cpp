// The control connection against a real core on loopback, driven by a raw
// socket client: the reply tables before and after login, login rules, line
// handling, inactivity limits and connection limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/FtpTestSupport.h"

namespace {

using FtpControlTest = FtpTest;

struct Exchange {
    std::string sent;
    std::string reply;
};

void runTable(RawFtpClient& client, const std::vector<Exchange>& table) {
    for (const auto& row : table) EXPECT_EQ(client.command(row.sent), row.reply) << "sent: " << row.sent;
}

TEST_F(FtpControlTest, GreetingAndRepliesBeforeLogin) {
    setKey("build-version", "9.8.7");
    ASSERT_NO_FATAL_FAILURE(startCore());
    RawFtpClient client(m_port);
    EXPECT_EQ(client.reply(), "220 Kesto Agent Service (9.8.7).");
    runTable(client, {
                         {"FEAT", "530 Please login with USER and PASS."},
                         {"NOOP", "530 Please login with USER and PASS."},
                         {"STOR x", "530 Please login with USER and PASS."},
                         {"PASV", "530 Please login with USER and PASS."},
                         {"XYZ", "500 Command not understood."},
                         {"USER", "501 Invalid number of arguments."},
                         {"USER nobody", "331 Password required for this user."},
                         {"PASS secret", "530 Login or password incorrect!"},
                         {"QUIT", "221 Goodbye."},
                     });
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(FtpControlTest, ReplyTableAfterLogin) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    runTable(*client, {
                          {"NOOP", "200 NOOP Command Successful."},
                          {"ALLO 100", "200 NOOP Command Successful."},
                          {"SITE CHMOD 600 x", "500 Command not understood."},
                          {"HELP", "500 No Help Available."},
                          {"SYST", "215 UNIX Type: L8"},
                          {"STRU F", "200 STRU Command Successful."},
                          {"STRU f", "504 STRU failled. Parametre not implemented"},
                          {"STRU", "501 Invalid number of arguments."},
                          {"MODE S", "200 MODE set to S."},
                          {"MODE Z", "502 MODE Z non-implemented."},
                          {"MODE s", "504 \"s\": Unsupported transfer MODE."},
                          {"MODE", "501 Invalid number of arguments."},
                          {"TYPE A", "200 ASCII transfer mode active."},
                          {"TYPE I", "200 Binary transfer mode active."},
                          {"TYPE L 8", "550 Error - unknown binary mode."},
                          {"TYPE a", "550 Error - unknown binary mode."},
                          {"TYPE", "501 Invalid number of arguments."},
                          {"CLNT curl", "200 Ok."},
                          {"OPTS UTF8 ON", "501 Option not understood."},
                          {"OPTS", "501 Invalid number of arguments."},
                          {"FEAT", "211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End"},
                          {"PWD", "257 \"/\" is current directory."},
                          {"CWD /backups", "250 CWD command successful."},
                          {"PWD", "257 \"/\" is current directory."},
                          {"XCWD x", "250 CWD command successful."},
                          {"XPWD", "257 \"/\" is current directory."},
                          {"CDUP", "250 CDUP command successful."},
                          {"XCUP", "250 CDUP command successful."},
                          {"MDTM x", "550 No such file or directory."},
                          {"SIZE x", "550 No such file."},
                          {"STAT", "211 :: Kesto Agent Service (CFtpServer)"},
                          {"STAT x", "550 Permission denied."},
                          {"LIST", "550 Permission denied."},
                          {"NLST", "550 Permission denied."},
                          {"RETR x", "550 Permission denied."},
                          {"DELE x", "550 Permission denied."},
                          {"RNFR x", "550 Permission denied."},
                          {"RNTO x", "550 Permission denied."},
                          {"RMD x", "550 Permission denied."},
                          {"XRMD x", "550 Permission denied."},
                          {"MKD d", "250 MKD command successful."},
                          {"XMKD d", "250 MKD command successful."},
                          {"MKD", "501 Syntax error in arguments."},
                          {"STOR x", "503 Bad sequence of commands."},
                          {"REST", "501 Syntax error in arguments."},
                          {"REST 100", "350 REST command successful."},
                          {"ABOR", "226 ABOR command successful."},
                          {"PASS again", "230 User Logged In."},
                          {"noop", "200 NOOP Command Successful."},
                          {"XYZ", "500 Command not understood."},
                      });
}

TEST_F(FtpControlTest, PrivilegesGateStoreAndMakeDirectory) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    m_core->setUserLimits(m_user, 0, 50);
    auto client = loggedIn();
    runTable(*client, {
                          {"STOR x", "550 Permission denied."},
                          {"APPE x", "550 Permission denied."},
                          {"STOU", "550 Permission denied."},
                          {"MKD d", "550 Permission denied."},
                      });
}

TEST_F(FtpControlTest, LineSeparatorsLengthsAndCase) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto client = loggedIn();
    client->sendRaw("NOOP\r\n\r\n\nNOOP\n");
    EXPECT_EQ(client->reply(), "200 NOOP Command Successful.");
    EXPECT_EQ(client->reply(), "200 NOOP Command Successful.");
    client->sendRaw(std::string("NOOP\0SYST\r", 10));
    EXPECT_EQ(client->reply(), "200 NOOP Command Successful.");
    EXPECT_EQ(client->reply(), "215 UNIX Type: L8");
    // 291 characters: one command (an unknown one).
    client->sendRaw(std::string(291, 'X') + "\r\n");
    EXPECT_EQ(client->reply(), "500 Command not understood.");
    // 292: refused once; the next command is read normally.
    client->sendRaw(std::string(292, 'X') + "\r\nSYST\r\n");
    EXPECT_EQ(client->reply(), "500 Command line is too long !");
    EXPECT_EQ(client->reply(), "215 UNIX Type: L8");
    client->sendRaw(std::string(5000, 'N') + "\nNOOP\n");
    EXPECT_EQ(client->reply(), "500 Command line is too long !");
    EXPECT_EQ(client->reply(), "200 NOOP Command Successful.");
    // Names are exact: "TENANT" is no user.
    RawFtpClient other(m_port);
    EXPECT_EQ(other.reply().substr(0, 4), "220 ");
    EXPECT_EQ(other.command("user TENANT"), "331 Password required for this user.");
    EXPECT_EQ(other.command("pass secret"), "530 Login or password incorrect!");
    EXPECT_EQ(other.command("user tenant"), "331 Password required for this user.");
    EXPECT_EQ(other.command("pass secret"), "230 User Logged In.");
}

TEST_F(FtpControlTest, LoginRules) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    {
        // Three tries: two 530 replies, then a close without reply; each posts LOGIN_FAILED.
        RawFtpClient client(m_port);
        client.reply();
        EXPECT_EQ(client.command("USER tenant"), "331 Password required for this user.");
        EXPECT_EQ(client.command("PASS wrong"), "530 Login or password incorrect!");
        EXPECT_EQ(client.command("PASS wrong"), "530 Login or password incorrect!");
        client.sendRaw("PASS wrong\r\n");
        EXPECT_TRUE(client.closedByServer());
        for (int i = 0; i < 3; ++i) {
            Received report = takeReport(isFtpLog(FtpLog::LOGIN_FAILED));
            ASSERT_TRUE(report.message);
            const FtpLog& entry = report.message->v1().ftp().ftp_log();
            EXPECT_FALSE(entry.has_cause());
            EXPECT_FALSE(entry.has_username());
            EXPECT_EQ(report.message->id, -8);
            EXPECT_FALSE(report.sender);
        }
    }
    {
        RawFtpClient client(m_port);
        client.reply();
        EXPECT_EQ(client.command("USER tenant"), "331 Password required for this user.");
        EXPECT_EQ(client.command("PASS"), "501 Invalid number of arguments.");
        EXPECT_EQ(client.reply(), "530 Login or password incorrect!");
        EXPECT_EQ(client.command("PASS secret"), "230 User Logged In.");
        // USER while logged in logs out first.
        EXPECT_EQ(client.command("USER tenant"), "331 Password required for this user.");
        EXPECT_EQ(client.command("NOOP"), "530 Please login with USER and PASS.");
    }
}

TEST_F(FtpControlTest, MaxClientsRefusesTheLoginAboveTheLimit) {
    ASSERT_NO_FATAL_FAILURE(startCore(2));
    auto first = loggedIn();
    auto second = loggedIn();
    RawFtpClient third(m_port);
    third.reply();
    EXPECT_EQ(third.command("USER tenant"), "331 Password required for this user.");
    EXPECT_EQ(third.command("PASS secret"), "421 Too many users logged in for this account.");
    EXPECT_EQ(third.reply(), "530 Login or password incorrect!");
    EXPECT_EQ(third.command("NOOP"), "530 Please login with USER and PASS.");
    // A slot freed by a logout is taken again.
    EXPECT_EQ(first->command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(first->closedByServer());
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 2; }));
    EXPECT_EQ(third.command("PASS secret"), "230 User Logged In.");
}

TEST_F(FtpControlTest, InactivityLimitsCloseWithA421) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    m_core.reset();
    // Limits are read when the core is made.
    m_core = std::make_unique<FtpServerCore>();
    m_core->setOwner(m_owner);
    m_core->setNoLoginLimit(1);
    m_core->setNoTransferLimit(1);
    ASSERT_TRUE(m_core->setDataPortRange(static_cast<uint16_t>(m_firstDataPort), 20));
    ASSERT_TRUE(m_core->startListening(loopback(), static_cast<uint16_t>(m_port)));
    ASSERT_TRUE(m_core->startAccepting());
    m_user = m_core->addUser("tenant", "secret", "/");
    m_core->setUserLimits(m_user, FtpServerCore::kMayStore, 0);

    const auto start = std::chrono::steady_clock::now();
    RawFtpClient idle(m_port);
    idle.reply();
    // Commands do not renew the limit.
    EXPECT_EQ(idle.command("NOOP"), "530 Please login with USER and PASS.");
    EXPECT_EQ(idle.reply(), "421 Timeout: closing control connection.");
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    auto client = loggedIn();
    EXPECT_EQ(client->command("NOOP"), "200 NOOP Command Successful.");
    EXPECT_EQ(client->reply(), "421 Timeout: closing control connection.");
    EXPECT_TRUE(client->closedByServer());
}

TEST_F(FtpControlTest, ConnectionsBeyondTheLimitAreGreetedWith421) {
    setKey("FtpService.max-connections", "3");
    ASSERT_NO_FATAL_FAILURE(startCore());
    std::vector<std::unique_ptr<RawFtpClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawFtpClient>(m_port));
        EXPECT_EQ(held.back()->reply().substr(0, 4), "220 ");
    }
    RawFtpClient refused(m_port);
    EXPECT_EQ(refused.reply(), "421 Too many connections.");
    EXPECT_TRUE(refused.closedByServer());
    held.front()->command("QUIT");
    EXPECT_TRUE(held.front()->closedByServer());
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 2; }));
    RawFtpClient admitted(m_port);
    EXPECT_EQ(admitted.reply().substr(0, 4), "220 ");
}

TEST_F(FtpControlTest, FiveHundredConnectionsAtOnceAreServedOrRefusedAndNothingElseIsDisturbed) {
    // The whole server's limit alone: every connection comes from one address.
    setKey("FtpService.max-connections-per-address", "0");
    setKey("FtpService.max-pending-logins-per-address", "0");
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto busy = loggedIn();
    std::vector<std::unique_ptr<RawFtpClient>> crowd;
    for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<RawFtpClient>(m_port));
    int greeted = 0;
    int refused = 0;
    for (auto& c : crowd) {
        const std::string first = c->reply();
        if (first.rfind("220 ", 0) == 0) ++greeted;
        if (first == "421 Too many connections.") ++refused;
    }
    EXPECT_EQ(greeted, 199);  // 200 with the busy one
    EXPECT_EQ(refused, 301);
    EXPECT_EQ(upload(*busy, "b/c.cfg", std::string(100, 'c')), "226 Transfer complete.");
    crowd.clear();
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 1; }));
}

TEST_F(FtpControlTest, DeletingAUserClosesItsLoggedInConnectionsAndForgetsItOnTheOthers) {
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto one = loggedIn();
    auto two = loggedIn();
    RawFtpClient chosen(m_port);
    chosen.reply();
    EXPECT_EQ(chosen.command("USER tenant"), "331 Password required for this user.");
    m_core->deleteUser(m_user);
    EXPECT_TRUE(one->closedByServer());
    EXPECT_TRUE(two->closedByServer());
    EXPECT_EQ(chosen.command("PASS secret"), "530 Login or password incorrect!");
    EXPECT_EQ(m_core->userCount(), 0u);
    ASSERT_TRUE(eventually([&] { return m_core->connectionCount() == 1; }));
}

TEST_F(FtpControlTest, CoreUsersAndSettings) {
    FtpServerCore core;
    EXPECT_EQ(core.dataPortRange(), (std::pair<uint16_t, uint16_t>{100, 900}));
    EXPECT_FALSE(core.setDataPortRange(50100, 0));
    EXPECT_FALSE(core.setDataPortRange(65530, 10));
    EXPECT_FALSE(core.setDataPortRange(0, 10));
    EXPECT_EQ(core.dataPortRange(), (std::pair<uint16_t, uint16_t>{100, 900}));
    EXPECT_TRUE(core.setDataPortRange(50100, 20));
    EXPECT_EQ(core.dataPortRange(), (std::pair<uint16_t, uint16_t>{50100, 20}));

    ASSERT_NE(core.addUser("Tenant", "pw", "/"), nullptr);
    EXPECT_EQ(core.addUser("Tenant", "pw", "/"), nullptr);
    EXPECT_NE(core.addUser("tenant", "pw", "/"), nullptr);
    EXPECT_EQ(core.addUser("p", std::string(17, 'p'), "/"), nullptr);
    EXPECT_NE(core.addUser("p16", std::string(16, 'p'), "/"), nullptr);
    EXPECT_EQ(core.addUser(std::string(65, 'n'), "pw", "/"), nullptr);
    EXPECT_NE(core.addUser(std::string(64, 'n'), "pw", "/"), nullptr);
    EXPECT_EQ(core.addUser("", "pw", "/"), nullptr);
    EXPECT_EQ(core.addUser("h", "pw", "etc"), nullptr);
    EXPECT_EQ(core.userCount(), 4u);

    EXPECT_FALSE(core.startListening(loopback(), 0));
    EXPECT_FALSE(core.startListening(0xFFFFFFFFu, 2121));
    // A port in use.
    Poco::Net::ServerSocket taken = loopbackListener();
    EXPECT_FALSE(core.startListening(loopback(), taken.address().port()));
    EXPECT_FALSE(core.listening());
    EXPECT_FALSE(core.startAccepting());
}

}  // namespace
