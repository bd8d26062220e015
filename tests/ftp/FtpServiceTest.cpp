// The FTP server actor, service and sessions with stand-in agents: session
// creation and replacement, routing of uploads and events by user, the
// diagnostics switch, refused users, the start retry, and the core's
// teardown with the last session.

#include <source_location>
#include <gtest/gtest.h>

#include "agentlib/ftp/FtpServer.h"
#include "ftp/FtpAgentSupport.h"

namespace {

class FtpServiceFlowTest : public FtpAgentTest {
protected:
    // Fails an upload, then completes one, until the failure's report reaches
    // session `id`'s cloud: the completed upload's report comes after the
    // failure's on the same road (the next transfer waits for the previous
    // one's report), so once it is taken a failure report let through is
    // already there. False when none came through in as many rounds as a
    // loaded machine could ever need.
    bool failedUploadReported(const std::shared_ptr<FtpFakeAgent::Shared>& shared, RawFtpClient& c, int id,
                              std::source_location where = std::source_location::current()) {
        for (int round = 0; round < 1000; ++round) {
            if (upload(c, "tiny", "123") != "550 Can't store file.") return false;
            if (upload(c, "fine.cfg", std::string(20, 'f')) != "226 Transfer complete.") return false;
            if (!shared->cloud->take(isSessionUpload(id), where).message) return false;
            if (shared->cloud->count(isSessionLog(id, FtpLog::UPLOADING_FAILED)) > 0) return true;
        }
        return false;
    }
};

TEST_F(FtpServiceFlowTest, SessionRegistersStartsTheServerAndRelaysUploadsUnderItsId) {
    auto acme = agent("acme.example");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 17));
    EXPECT_TRUE(acme->registered(17));
    EXPECT_EQ(m_logger->countContaining("FTP Server started successfully"), 1u);

    auto c = client("acme.example");
    const std::string data = binaryContent(4096);
    EXPECT_EQ(upload(*c, "backups/r1.cfg", data), "226 Transfer complete.");
    Received up = acme->cloud->take(isSessionUpload(17));
    ASSERT_TRUE(up.message);
    const FtpUploaded& got = up.message->v1().ftp().ftp_uploaded();
    EXPECT_EQ(got.username(), "acme.example");
    EXPECT_EQ(got.directory(), "backups");
    EXPECT_EQ(got.file_name(), "r1.cfg");
    EXPECT_TRUE(got.content() == data);
    EXPECT_EQ(up.message->ctx.gate_session().id(), -8) << "only the id is rewritten";
    EXPECT_EQ(up.sender, acme->registered(17));

    // An ftp_log the cloud sends to the session comes back under its id.
    fromCloud(acme, 17, cloudFtp(17, [](FtpMsg& m) {
                  m.mutable_ftp_log()->set_code(FtpLog::LOGIN_FAILED);
                  m.mutable_ftp_log()->set_cause("");
                  m.mutable_ftp_log()->set_username("");
              }));
    EXPECT_TRUE(acme->cloud->take(isSessionLog(17, FtpLog::LOGIN_FAILED)).message);

    // A second create_session replaces the first: closed, then 18 registers
    // and is served by a new core.
    fromCloud(acme, -8, cloudCreateSession(-8, 18));
    EXPECT_TRUE(acme->cloud->take(isSessionClosed(17)).message);
    EXPECT_TRUE(acme->cloud->take(isSessionLog(18, FtpLog::SERVER_STARTED)).message);
    EXPECT_EQ(c->command("NOOP"), "<closed>") << "the old user's connections end with it";
    auto again = client("acme.example");
    EXPECT_EQ(upload(*again, "x.cfg", data), "226 Transfer complete.");
    EXPECT_TRUE(acme->cloud->take(isSessionUpload(18)).message);
    EXPECT_EQ(m_logger->countContaining("FTP Server started successfully"), 2u);
}

TEST_F(FtpServiceFlowTest, TwoTenantsShareOneListenerAndGetOnlyTheirOwnUploads) {
    auto alpha = agent("alpha");
    auto beta = agent("beta");
    ASSERT_NO_FATAL_FAILURE(openSession(alpha, 5));
    ASSERT_NO_FATAL_FAILURE(openSession(beta, 6));
    auto a = client("alpha");
    auto b = client("beta");
    EXPECT_EQ(upload(*b, "b.cfg", std::string(50, 'b')), "226 Transfer complete.");
    EXPECT_EQ(upload(*a, "a.cfg", std::string(50, 'a')), "226 Transfer complete.");
    Received toAlpha = alpha->cloud->take(isSessionUpload(5));
    Received toBeta = beta->cloud->take(isSessionUpload(6));
    ASSERT_TRUE(toAlpha.message);
    ASSERT_TRUE(toBeta.message);
    EXPECT_EQ(toAlpha.message->v1().ftp().ftp_uploaded().file_name(), "a.cfg");
    EXPECT_EQ(toBeta.message->v1().ftp().ftp_uploaded().file_name(), "b.cfg");
    EXPECT_EQ(alpha->cloud->count([](const Message& m) { return m.v1().ftp().has_ftp_uploaded(); }), 0u);
    EXPECT_EQ(beta->cloud->count([](const Message& m) { return m.v1().ftp().has_ftp_uploaded(); }), 0u);

    // One session leaving keeps the core for the other.
    stopAndWait(m_agents[0]);
    m_agents.erase(m_agents.begin());
    EXPECT_EQ(b->command("NOOP"), "200 NOOP Command Successful.");
    RawFtpClient late(m_listenPort);
    late.reply();
    late.command("USER alpha");
    EXPECT_EQ(late.command("PASS vexin"), "530 Login or password incorrect!");
    EXPECT_TRUE(listenerOpen());
}

TEST_F(FtpServiceFlowTest, DiagnosticsLetTheCoresEventsThroughForEverySession) {
    auto acme = agent("acme");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 3));
    auto c = client("acme");
    // Debugging off: a failed upload's event is dropped; the next upload
    // arrives with nothing before it.
    EXPECT_EQ(upload(*c, "tiny", "123"), "550 Can't store file.");
    EXPECT_EQ(upload(*c, "fine.cfg", std::string(20, 'f')), "226 Transfer complete.");
    EXPECT_TRUE(acme->cloud->take(isSessionUpload(3)).message);
    EXPECT_EQ(acme->cloud->count(isSessionLog(3, FtpLog::UPLOADING_FAILED)), 0u);

    // The switch travels service -> session -> server actor while the
    // core's report of a failed upload takes its own road: only a report
    // that reaches the server actor after the switch is let through. Each
    // round ends with an upload whose report follows the failure's on the
    // same road, so a failure report not in the inbox by then was dropped.
    fromCloud(acme, -8, cloudFtp(-8, [](FtpMsg& m) { m.mutable_start_debugging(); }));
    ASSERT_TRUE(failedUploadReported(acme, *c, 3)) << "start_debugging never reached the server actor";
    Received failed = acme->cloud->take(isSessionLog(3, FtpLog::UPLOADING_FAILED));
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->v1().ftp().ftp_log().cause(), std::strerror(EFBIG));
    EXPECT_EQ(failed.message->v1().ftp().ftp_log().username(), "acme");

    // A new session while debugging: STARTING_NEW_SERVER, then SERVER_STARTED.
    fromCloud(acme, 3, cloudFtp(3, [](FtpMsg& m) { m.mutable_stop_server(); }));
    fromCloud(acme, 3, cloudFtp(3, [](FtpMsg& m) { m.mutable_start_server()->set_username("acme"); }));
    EXPECT_TRUE(acme->cloud->take(isSessionLog(3, FtpLog::STARTING_NEW_SERVER)).message);
    EXPECT_TRUE(acme->cloud->take(isSessionLog(3, FtpLog::SERVER_STARTED)).message);
    auto other = agent("other");
    ASSERT_TRUE(eventually([&] { return other->registered(-8) != nullptr; }));
    fromCloud(other, -8, cloudCreateSession(-8, 4));
    EXPECT_TRUE(other->cloud->take(isSessionLog(4, FtpLog::SERVER_ALREADY_STARTED)).message);
    EXPECT_TRUE(other->cloud->take(isSessionLog(4, FtpLog::SERVER_STARTED)).message);

    // Switched off from the session: dropped again. A start_server for the
    // session's own user behind the switch, on the same road, answers only
    // SERVER_STARTED once the switch is in effect (no SERVER_ALREADY_STARTED).
    fromCloud(acme, 3, cloudFtp(3, [](FtpMsg& m) { m.mutable_stop_debugging(); }));
    fromCloud(acme, 3, cloudFtp(3, [](FtpMsg& m) { m.mutable_start_server()->set_username("acme"); }));
    EXPECT_TRUE(acme->cloud->take(isSessionLog(3, FtpLog::SERVER_STARTED)).message);
    EXPECT_EQ(acme->cloud->count(isSessionLog(3, FtpLog::SERVER_ALREADY_STARTED)), 0u);
    auto d = client("acme");
    EXPECT_EQ(upload(*d, "tiny", "123"), "550 Can't store file.");
    EXPECT_EQ(upload(*d, "fine.cfg", std::string(20, 'f')), "226 Transfer complete.");
    EXPECT_TRUE(acme->cloud->take(isSessionUpload(3)).message);
    EXPECT_EQ(acme->cloud->count(isSessionLog(3, FtpLog::UPLOADING_FAILED)), 0u);
}

TEST_F(FtpServiceFlowTest, ACloudStartServerForAnotherTenantKeepsTheSessionsOwnUser) {
    auto acme = agent("acme");
    auto victim = agent("victim");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 9));
    ASSERT_NO_FATAL_FAILURE(openSession(victim, 10));
    fromCloud(acme, 9, cloudFtp(9, [](FtpMsg& m) { m.mutable_start_server()->set_username("victim"); }));
    EXPECT_TRUE(acme->cloud->take(isSessionLog(9, FtpLog::SERVER_STARTED)).message);
    EXPECT_TRUE(m_logger->waitForLine("start_server for another user name"));
    auto v = client("victim");
    EXPECT_EQ(upload(*v, "v.cfg", std::string(30, 'v')), "226 Transfer complete.");
    EXPECT_TRUE(victim->cloud->take(isSessionUpload(10)).message);
    EXPECT_EQ(acme->cloud->count([](const Message& m) { return m.v1().ftp().has_ftp_uploaded(); }), 0u);
}

struct Refusal {
    const char* name;
    std::string domain;
    std::string password;
};

TEST_F(FtpServiceFlowTest, UsersThatCannotBeMadeAreAnsweredWithoutEndingTheServer) {
    const std::vector<Refusal> cases = {
        {"long domain", std::string(65, 'd'), "vexin"},
        {"long password", "acme31", std::string(17, 'p')},
        {"empty password", "acme32", ""},
    };
    int id = 30;
    for (const auto& c : cases) {
        setKey("FtpService.password", c.password);
        auto shared = agent(c.domain);
        ASSERT_TRUE(eventually([&] { return shared->registered(-8) != nullptr; }));
        fromCloud(shared, -8, cloudCreateSession(-8, id));
        Received refused = shared->cloud->take(isSessionLog(id, FtpLog::FAILED_TO_START_FTP));
        ASSERT_TRUE(refused.message) << c.name;
        EXPECT_FALSE(refused.message->v1().ftp().ftp_log().cause().empty());
        EXPECT_TRUE(refused.message->v1().IsInitialized());
        ++id;
    }
    EXPECT_EQ(m_logger->countContaining("cannot create the user"), cases.size());
    EXPECT_EQ(m_logger->countContaining("ppppppppppppppppp"), 0u) << "a password reached the log";
    // The server actor lives on and serves a valid user.
    setKey("FtpService.password", "vexin");
    auto good = agent("good");
    ASSERT_NO_FATAL_FAILURE(openSession(good, 40));
    EXPECT_EQ(m_logger->countContaining("vexin"), 0u);
}

TEST_F(FtpServiceFlowTest, AFailedStartIsRetriedForTheSessionsThatAsked) {
    setKey("FtpService.startup-retry-delay", "300");
    Poco::Net::ServerSocket taken;
    taken.bind(Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(m_listenPort)), false, false);
    taken.listen(1);
    auto acme = agent("acme");
    ASSERT_TRUE(eventually([&] { return acme->registered(-8) != nullptr; }));
    fromCloud(acme, -8, cloudCreateSession(-8, 21));
    // Registered, but nothing is answered while the port is taken; the
    // retries keep failing until it is free.
    ASSERT_TRUE(eventually([&] { return acme->registered(21) != nullptr; }));
    fromCloud(acme, 21, cloudFtp(21, [](FtpMsg& m) { m.mutable_start_debugging(); }));
    EXPECT_TRUE(acme->cloud->take(isSessionLog(21, FtpLog::RESTARTING_SERVER)).message);
    EXPECT_EQ(acme->cloud->count(isSessionLog(21, FtpLog::SERVER_STARTED)), 0u);
    taken.close();
    Received started = acme->cloud->take(isSessionLog(21, FtpLog::SERVER_STARTED));
    ASSERT_TRUE(started.message);
    // The user made by the retry belongs to the session: its uploads reach it.
    auto c = client("acme");
    EXPECT_EQ(upload(*c, "late.cfg", std::string(12, 'l')), "226 Transfer complete.");
    EXPECT_TRUE(acme->cloud->take(isSessionUpload(21)).message);
}

TEST_F(FtpServiceFlowTest, TheLastSessionTearsTheCoreDownWithEveryThread) {
    const size_t baseline = processThreads();
    auto acme = agent("acme");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 50));
    std::vector<std::unique_ptr<RawFtpClient>> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(client("acme"));
    clients.push_back(std::make_unique<RawFtpClient>(m_listenPort));  // never logs in
    EXPECT_EQ(clients.back()->reply(), "220 Kesto Agent Service (1.2.3).");
    EXPECT_GE(processThreads(), baseline + 7);
    // The cloud closes the session.
    acme->registered(50)->tell(ActorRef(), Actor::POISON_PILL);
    EXPECT_TRUE(acme->cloud->take(isSessionClosed(50)).message);
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
    ASSERT_TRUE(eventually([&] { return !listenerOpen(); }));
    ASSERT_TRUE(eventually([&] { return processThreads() <= baseline; })) << processThreads() << " > " << baseline;
}

TEST_F(FtpServiceFlowTest, UnhandledCasesAreLoggedAndChangeNothing) {
    auto acme = agent("acme");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 60));
    fromCloud(acme, -8, cloudFtp(-8, [](FtpMsg& m) { m.mutable_start_server()->set_username("acme"); }));
    fromCloud(acme, -8, cloudFtp(-8, [](FtpMsg&) {}));
    fromCloud(acme, 60, cloudFtp(60, [](FtpMsg&) {}));
    auto gate = newMessage(60);
    gate->protocol.mutable_v1()->mutable_gate()->set_session_closed(99);
    fromCloud(acme, 60, gate);
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:60"));
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:-8"));
    auto c = client("acme");
    EXPECT_EQ(upload(*c, "still.cfg", std::string(12, 's')), "226 Transfer complete.");
    EXPECT_TRUE(acme->cloud->take(isSessionUpload(60)).message);
}

}  // namespace

namespace {

// The built-in password stays the default, and the log says once at start
// when it is the one in use.
struct PasswordCase {
    const char* name;
    const char* password;  // null: the built-in default configuration's
    size_t lines;
};

class FtpBuiltInPassword : public FtpServiceFlowTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(FtpBuiltInPassword, IsLoggedOnceWhenTheServerStarts) {
    if (GetParam().password) setKey("FtpService.password", GetParam().password);
    auto acme = agent("acme.example");
    ASSERT_NO_FATAL_FAILURE(openSession(acme, 17));
    auto second = agent("second.example");
    ASSERT_NO_FATAL_FAILURE(openSession(second, 18));
    EXPECT_EQ(m_logger->countContaining("FTP server: the built-in password is in use"), GetParam().lines);
    EXPECT_EQ(m_logger->countContaining("vexin"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Passwords, FtpBuiltInPassword,
                         ::testing::Values(PasswordCase{"BuiltIn", nullptr, 1},
                                           PasswordCase{"SitesOwn", "Site-Own-7", 0}),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

}  // namespace
