// Logins against real servers on loopback: which of the three answers the
// cloud gets for a target list, and which authentication methods are tried
// in which order (the server's own log is the oracle).

#include <gtest/gtest.h>

#include "LoopbackListener.h"
#include "terminal/ChattyPeer.h"
#include "terminal/RawPeer.h"
#include "terminal/SshdPeer.h"
#include "terminal/TerminalTestSupport.h"

using namespace terminaltest;

namespace {

class SshLoginTest : public TerminalTest {
protected:
    SshCredential password(const std::string& text) {
        SshCredential credential;
        credential.set_username(m_sshd->user());
        credential.set_password(text);
        return credential;
    }

    SshTarget target(int port, const std::string& host = "127.0.0.1") { return makeTarget(loopbackAddress(port, host)); }

    SshTarget withCredential(SshTarget t, const SshCredential& c) {
        *t.mutable_credentials() = c;
        return t;
    }

    std::unique_ptr<SshdPeer> m_sshd;
};

TEST_F(SshLoginTest, AnswerFollowsPrecedenceAndSkipsUnreachableAddresses) {
    m_sshd = std::make_unique<SshdPeer>();
    RawPeer garbage("HTTP/1.0 400 Bad Request\r\n\r\n", true);
    const int refused = closedLoopbackTcpPort();
    setLogLevel(7);
    startCloud();

    const SshCredential good = password(m_sshd->password());
    const SshCredential bad = password("not-the-password");
    const SshTarget wrongA = withCredential(target(m_sshd->port()), bad);
    const SshTarget wrongB = withCredential(target(m_sshd->port(true), "127.0.0.2"), bad);
    const SshTarget rightA = withCredential(target(m_sshd->port()), good);
    const SshTarget noCredentials = target(m_sshd->port(true), "127.0.0.2");
    const SshTarget refusedT = withCredential(target(refused), bad);
    const SshTarget refusedAgain = withCredential(target(refused), good);
    const SshTarget garbageT = withCredential(target(garbage.port()), good);

    struct Case {
        const char* name;
        std::vector<SshTarget> targets;
        SshMsg::MsgCase answer;
        // The address carried by not_authorized, or the target echoed by supported.
        const SshTarget* expected;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, SshMsg::kNotSupported, nullptr},
        {"refused", {refusedT}, SshMsg::kNotSupported, nullptr},
        {"garbage banner then wrong password", {garbageT, wrongA}, SshMsg::kNotAuthorized, &wrongA},
        {"first authentication failure kept", {wrongA, wrongB}, SshMsg::kNotAuthorized, &wrongA},
        {"first authentication failure kept, other order", {wrongB, wrongA}, SshMsg::kNotAuthorized, &wrongB},
        {"no credentials", {noCredentials}, SshMsg::kNotAuthorized, &noCredentials},
        {"nothing gets to authentication", {garbageT, refusedT}, SshMsg::kNotSupported, nullptr},
        {"login wins over everything before it",
         {refusedT, refusedAgain, wrongB, rightA, wrongA},
         SshMsg::kSupported,
         &rightA},
    };
    // The logins run side by side, each on a session of its own: a refused
    // password costs seconds on the server (its authentication modules
    // delay a failure), and one after another they would add up.
    const int32_t firstId = 41;
    for (size_t i = 0; i < cases.size(); ++i) openSession(firstId + static_cast<int32_t>(i));
    for (size_t i = 0; i < cases.size(); ++i) sendLogin(firstId + static_cast<int32_t>(i), cases[i].targets);
    int32_t id = firstId - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const CloudRecord answer = m_cloud->take(anyAnswer(id));
        ASSERT_EQ(answer.msg.ssh().msg_case(), c.answer);
        if (c.answer == SshMsg::kNotAuthorized) {
            EXPECT_EQ(answer.msg.ssh().not_authorized().SerializeAsString(), c.expected->address().SerializeAsString());
        }
        if (c.answer == SshMsg::kSupported) {
            // The cloud gets the target back as sent, credentials included.
            EXPECT_EQ(answer.msg.ssh().supported().SerializeAsString(), c.expected->SerializeAsString());
        }
        // Exactly one answer.
        EXPECT_EQ(m_cloud->count(anyAnswer(id)), 0u);
    }
    // The refused address was dialled once per case that named it, though
    // the last case named it twice.
    const std::string refusedText = "trying 127.0.0.1:" + std::to_string(refused);
    EXPECT_EQ(m_logger->countContaining(refusedText), 3u);
}

TEST_F(SshLoginTest, ServerThatNeverSpeaksTimesOutAsNotSupported) {
    RawPeer silent("", false);
    setKey("SshService.connect-timeout", "1000");
    startCloud();
    openSession(8);
    SshTarget t = makeTarget(loopbackAddress(silent.port()));
    t.mutable_credentials()->set_username("u");
    t.mutable_credentials()->set_password("p");
    EXPECT_EQ(login(8, {t}).msg.ssh().msg_case(), SshMsg::kNotSupported);
}

// A device that keeps talking without ever sending its version line: a
// flood runs into the cap on bytes before the version line, a trickle (each
// wait short, so libssh2's own per-wait time-out never fires) into the one
// deadline over the login. Either way the cloud gets its answer, and the
// session's thread is free again, long before the device stops.
TEST_F(SshLoginTest, DeviceThatTalksForeverWithoutAVersionLineIsCutOff) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        const char* logged;
    };
    const Case cases[] = {
        {"flood", std::chrono::milliseconds(0), "bytes before its SSH version line; not logging in"},
        {"trickle", std::chrono::milliseconds(50), "timed out: not done within SshService.connect-timeout (1000 ms)"},
    };
    setLogLevel(7);
    setKey("SshService.connect-timeout", "1000");
    startCloud();
    int32_t id = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChattyPeer chatty(c.pause);
        openSession(++id);
        SshTarget t = makeTarget(loopbackAddress(chatty.port()));
        t.mutable_credentials()->set_username("u");
        t.mutable_credentials()->set_password("p");
        EXPECT_EQ(login(id, {t}).msg.ssh().msg_case(), SshMsg::kNotSupported);
        EXPECT_EQ(m_logger->countContaining(c.logged), 1u);
    }
}

TEST_F(SshLoginTest, TargetWithoutPortIsDialledOnPort22) {
    m_sshd = std::make_unique<SshdPeer>();
    setLogLevel(7);
    setKey("SshService.connect-timeout", "1500");
    startCloud();
    openSession(7);
    SshTarget t = makeTarget(loopbackAddress(-1));
    *t.mutable_credentials() = password("x");
    login(7, {t});
    EXPECT_EQ(m_logger->countContaining("trying 127.0.0.1:22"), 1u);
}

TEST_F(SshLoginTest, MethodsFollowTheCredentialSet) {
    m_sshd = std::make_unique<SshdPeer>();
    startCloud();
    const std::string ed = m_sshd->key("user_ed25519");
    const std::string edPp = m_sshd->key("user_ed25519_pp");
    const std::string rsa = m_sshd->key("user_rsa");
    struct Case {
        const char* name;
        const char* key;  // file, or null
        const char* passphrase;
        bool withPassword;
        bool rightPassword;
        SshMsg::MsgCase answer;
        // Server log lines expected for this login, in this order.
        std::vector<std::string> inOrder;
        // Server log texts that must not appear for it.
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"key only", "user_ed25519", nullptr, false, false, SshMsg::kSupported, {"Accepted publickey"}, {"password"}},
        {"key with passphrase", "user_ed25519_pp", "pp-secret", false, false, SshMsg::kSupported,
         {"Accepted publickey"}, {}},
        {"refused key without password tries nothing else", "user_rsa", nullptr, false, false,
         SshMsg::kNotAuthorized, {}, {"Failed password", "keyboard-interactive", "Accepted "}},
        {"refused key then password", "user_rsa", nullptr, true, true, SshMsg::kSupported, {"Accepted password"},
         {"keyboard-interactive"}},
        {"wrong password then keyboard-interactive", nullptr, nullptr, true, false, SshMsg::kNotAuthorized,
         {"Failed password", "Failed keyboard-interactive/pam"}, {"Accepted "}},
        {"password", nullptr, nullptr, true, true, SshMsg::kSupported, {"Accepted password"}, {"publickey"}},
    };
    int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const size_t logStart = m_sshd->log().size();
        SshCredential credential;
        credential.set_username(m_sshd->user());
        if (c.key) credential.set_private_key(m_sshd->key(c.key));
        if (c.passphrase) credential.set_passphrase(c.passphrase);
        if (c.withPassword) credential.set_password(c.rightPassword ? m_sshd->password() : "wrong");
        SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
        *t.mutable_credentials() = credential;
        openSession(id);
        const CloudRecord answer = login(id, {t});
        EXPECT_EQ(answer.msg.ssh().msg_case(), c.answer);
        // The server may write a line just after its answer: wait until the
        // expected ones are there, in order.
        std::string log;
        auto inOrder = [&] {
            log = m_sshd->log().substr(logStart);
            size_t at = 0;
            for (const std::string& line : c.inOrder) {
                at = log.find(line, at);
                if (at == std::string::npos) return false;
            }
            return true;
        };
        EXPECT_TRUE(eventually(inOrder)) << log;
        for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

TEST_F(SshLoginTest, KeyboardInteractiveAnswersThePamPrompt) {
    m_sshd = std::make_unique<SshdPeer>();
    // Password authentication refused by the server: only PAM's prompt is left.
    // (The first value of a keyword counts in sshd_config, so the peer's own
    // "PasswordAuthentication yes" is replaced in place.)
    std::string config = readFile(m_sshd->dir() + "/sshd_config");
    config.replace(config.find("PasswordAuthentication yes"), 26, "PasswordAuthentication no ");
    writeFile(m_sshd->dir() + "/sshd_config", config, 0644);
    startCloud();
    openSession(5);
    SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
    *t.mutable_credentials() = password(m_sshd->password());
    const CloudRecord answer = login(5, {t});
    EXPECT_EQ(answer.msg.ssh().msg_case(), SshMsg::kSupported);
    EXPECT_TRUE(eventually([&] { return m_sshd->log().find("Accepted keyboard-interactive/pam") != std::string::npos; }))
        << m_sshd->log();
}

TEST_F(SshLoginTest, OlderDeviceWithRsaHostKeyAndRsaUserKey) {
    SshdOptions options;
    options.hostKeyType = "rsa";
    options.extraConfig = "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n";
    m_sshd = std::make_unique<SshdPeer>(options);
    startCloud();
    openSession(6);
    SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
    t.mutable_credentials()->set_username(m_sshd->user());
    t.mutable_credentials()->set_private_key(m_sshd->key("user_rsa"));
    EXPECT_EQ(login(6, {t}).msg.ssh().msg_case(), SshMsg::kSupported);
}

}  // namespace

namespace {

TEST_F(SshLoginTest, ChangedHostKeyIsNeverLoggedInTo) {
    m_sshd = std::make_unique<SshdPeer>();
    const std::string store = m_sshd->dir() + "/known_hosts";
    setKey("SshService.known-hosts-file", store);
    startCloud();
    SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
    *t.mutable_credentials() = password(m_sshd->password());
    openSession(1);
    ASSERT_EQ(login(1, {t}).msg.ssh().msg_case(), SshMsg::kSupported);
    EXPECT_NE(readFile(store).find("127.0.0.1:" + std::to_string(m_sshd->port()) + " SHA256:"), std::string::npos);

    // Another host now answers at the device's address and port.
    runCommand({"rm", "-f", m_sshd->dir() + "/host_key", m_sshd->dir() + "/host_key.pub"});
    runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", m_sshd->dir() + "/host_key"});
    const size_t logStart = m_sshd->log().size();
    openSession(2);
    EXPECT_EQ(login(2, {t}).msg.ssh().msg_case(), SshMsg::kNotSupported);
    const std::string hostPort = "127.0.0.1:" + std::to_string(m_sshd->port());
    // The log line names the device, both keys and how to accept the new one.
    EXPECT_EQ(m_logger->countContaining("host key of " + hostPort + " changed: known SHA256:"), 1u);
    EXPECT_EQ(m_logger->countContaining(", presented SHA256:"), 1u);
    EXPECT_EQ(m_logger->countContaining("delete the line of " + hostPort + " from " + store), 1u);
    // The cloud hears why, though the session was not asked to debug...
    const std::string told = m_cloud
                                 ->take([](const CloudRecord& r) {
                                     return r.msg.gate().has_log_message() &&
                                            r.msg.gate().log_message().message().find("changed: known") !=
                                                std::string::npos;
                                 })
                                 .msg.gate()
                                 .log_message()
                                 .message();
    EXPECT_NE(told.find("host key of " + hostPort + " changed"), std::string::npos) << told;
    // ...and an answer with room for a text carries it.
    cloudSend(cloudChannel(2, 1, [](SshMsg& m) { m.mutable_create_channel(); }));
    const std::string reason = m_cloud->take(channelCase(2, 1, SshMsg::kChannelFailedWithReason))
                                   .msg.ssh()
                                   .channel_message()
                                   .msg()
                                   .channel_failed_with_reason();
    EXPECT_EQ(reason.find("no SSH connection: host key of " + hostPort + " changed: known SHA256:"), 0u) << reason;
    // The password never went to it.
    EXPECT_EQ(m_sshd->log().substr(logStart).find("password"), std::string::npos);
}

TEST_F(SshLoginTest, StrictPolicyRefusesUnknownDevices) {
    m_sshd = std::make_unique<SshdPeer>();
    setKey("SshService.host-key-policy", "strict");
    startCloud();
    SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
    *t.mutable_credentials() = password(m_sshd->password());
    openSession(1);
    EXPECT_EQ(login(1, {t}).msg.ssh().msg_case(), SshMsg::kNotSupported);
    EXPECT_EQ(m_logger->countContaining("is not known"), 1u);
}

TEST_F(SshLoginTest, CredentialsStayOutOfLogLines) {
    setLogLevel(8);
    setKey("Agent.throttle-unhandled-logs", "0");
    startCloud();
    openSession(4);
    // A case the session does not take (supported comes from the agent,
    // never to it) goes to the unhandled log with its content.
    cloudSend(cloudSsh(4, [](SshMsg& ssh) {
        SshTarget* t = ssh.mutable_supported();
        t->mutable_address()->set_addr(std::string("\x7f\0\0\x01", 4));
        t->mutable_credentials()->set_username("a");
        t->mutable_credentials()->set_password("Secret-Pw-1");
        t->mutable_credentials()->set_passphrase("Secret-Pp-2");
        t->mutable_credentials()->set_private_key("Secret-Key-3");
    }));
    ASSERT_TRUE(m_logger->waitForLine("Unhandled message: id:4"));
    for (const char* secret : {"Secret-Pw-1", "Secret-Pp-2", "Secret-Key-3"}) {
        EXPECT_EQ(m_logger->countContaining(secret), 0u) << secret;
    }
}

}  // namespace
