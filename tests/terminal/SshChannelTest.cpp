// Shell channels over a logged-in session against Debian's sshd: output in
// ordered pieces, input written as given, terminal size, the unknown-channel
// answers, the results window, keepalives and the session's end.

#include <source_location>
#include <gtest/gtest.h>

#include "terminal/SshdPeer.h"
#include "terminal/TerminalTestSupport.h"

using namespace terminaltest;

namespace {

constexpr int32_t kSession = 77;

class SshChannelTest : public TerminalTest {
protected:
    // sshd, the cloud, session kSession logged in by password.
    void loggedIn(SshdOptions options = SshdOptions(), bool suppressKeepalive = false) {
        m_sshd = std::make_unique<SshdPeer>(options);
        startCloud();
        openSession(kSession);
        SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
        t.mutable_credentials()->set_username(m_sshd->user());
        t.mutable_credentials()->set_password(m_sshd->password());
        ASSERT_EQ(login(kSession, {t}, suppressKeepalive).msg.ssh().msg_case(), SshMsg::kSupported);
    }

    void createChannel(int32_t channel, std::source_location where = std::source_location::current()) {
        cloudSend(cloudChannel(kSession, channel, [](SshMsg& m) { m.mutable_create_channel(); }));
        m_cloud->take(channelCase(kSession, channel, SshMsg::kChannelCreated), where);
    }

    void type(int32_t channel, const std::string& text) {
        cloudSend(cloudChannel(kSession, channel, [&](SshMsg& m) { m.set_execute_command(text); }));
    }

    void resize(int32_t channel, int cols, int rows) {
        cloudSend(cloudChannel(kSession, channel, [&](SshMsg& m) {
            SshWindowChange* w = m.mutable_window_change();
            w->set_cols(cols);
            w->set_rows(rows);
            w->set_width(0);
            w->set_height(0);
        }));
    }

    std::string failureText(int32_t channel, std::source_location where = std::source_location::current()) {
        return m_cloud->take(channelCase(kSession, channel, SshMsg::kChannelFailedWithReason), where)
            .msg.ssh()
            .channel_message()
            .msg()
            .channel_failed_with_reason();
    }

    std::unique_ptr<SshdPeer> m_sshd;
};

std::string expectedSeq(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\r\n";
    return text;
}

TEST_F(SshChannelTest, OutputComesInOrderedPiecesWithStandardError) {
    loggedIn();
    createChannel(1);
    type(1, "seq 1 40000; ls /nonexistent-kesto-dir; echo END-$((40+2))\n");
    size_t pieces = 0;
    size_t largest = 0;
    const std::string text = readUntil(kSession, 1, "END-42", &pieces, &largest);
    EXPECT_NE(text.find(expectedSeq(40000)), std::string::npos);
    EXPECT_NE(text.find("No such file or directory"), std::string::npos);
    EXPECT_LE(largest, 65536u);
    EXPECT_GE(pieces, 4u);
}

TEST_F(SshChannelTest, TerminalStartsAt80By24AndFollowsWindowChanges) {
    loggedIn();
    createChannel(1);
    type(1, "stty size\n");
    EXPECT_NE(readUntil(kSession, 1, "24 80").find("24 80"), std::string::npos);
    resize(1, 132, 43);
    type(1, "stty size\n");
    readUntil(kSession, 1, "43 132");
}

TEST_F(SshChannelTest, LargeCommandIsWrittenWholeBeforeWhatQueuesBehindIt) {
    loggedIn();
    createChannel(1);
    // 200,000 bytes of input in lines a terminal takes, a resize and a command
    // queued behind it: both act only after the whole input went in.
    std::string big = "cat > /dev/null <<'KESTO_EOF'\n";
    const std::string line(99, 'x');
    while (big.size() < 200000) big += line + "\n";
    big += "KESTO_EOF\n";
    type(1, big);
    resize(1, 101, 33);
    type(1, "stty size; echo DONE-$((1+1))\n");
    const std::string text = readUntil(kSession, 1, "DONE-2");
    EXPECT_NE(text.find("33 101"), std::string::npos);
}

TEST_F(SshChannelTest, ChannelsBeyondTheLimitAreRefused) {
    setKey("SshService.max-channels", "2");
    loggedIn();
    createChannel(1);
    createChannel(2);
    cloudSend(cloudChannel(kSession, 3, [](SshMsg& m) { m.mutable_create_channel(); }));
    EXPECT_EQ(failureText(3), "too many channels");
    // The channels already open go on.
    type(1, "echo ONE-$((0+1))\n");
    readUntil(kSession, 1, "ONE-1");
}

TEST_F(SshChannelTest, RequestsQueuedBeyondTheLimitFailTheChannelOnly) {
    setKey("SshService.max-queued-requests", "4");
    loggedIn();
    createChannel(1);
    createChannel(2);
    // The shell sleeps and reads nothing: the terminal's input buffer, then
    // the channel's window fill, and what follows stays queued.
    type(1, "sleep 600\n");
    std::string lines;
    const std::string line(99, 'y');
    while (lines.size() < 3 * 1024 * 1024) lines += line + "\n";
    type(1, lines);
    for (int i = 0; i < 8; ++i) type(1, "echo queued\n");
    EXPECT_EQ(failureText(1), "too many queued requests");
    // Reported once, and the other channel is untouched.
    type(2, "echo TWO-$((1+1))\n");
    readUntil(kSession, 2, "TWO-2");
    EXPECT_EQ(m_cloud->count(channelCase(kSession, 1, SshMsg::kChannelFailedWithReason)), 0u);
}

TEST_F(SshChannelTest, RequestsForUnknownChannelsAreAnsweredWithTheirTexts) {
    loggedIn();
    createChannel(1);
    struct Case {
        const char* name;
        std::function<void(SshMsg&)> fill;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"close", [](SshMsg& m) { m.mutable_close_channel(); }, "no such channel for close"},
        {"exec", [](SshMsg& m) { m.set_execute_command("ls\n"); }, "no such channel for exec"},
        {"winchange",
         [](SshMsg& m) {
             auto* w = m.mutable_window_change();
             w->set_cols(1);
             w->set_rows(1);
             w->set_width(0);
             w->set_height(0);
         },
         "no such channel for winchange"},
        {"with auth", [](SshMsg& m) { m.mutable_create_channel_with_auth()->mutable_address()->set_addr("x"); },
         "CreateChannelWithAuth no longer allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloudSend(cloudChannel(kSession, 9, c.fill));
        EXPECT_EQ(failureText(9), c.answer);
    }
    // With auth is refused for an open channel too, which stays open.
    cloudSend(cloudChannel(kSession, 1, cases[3].fill));
    EXPECT_EQ(failureText(1), "CreateChannelWithAuth no longer allowed");

    // Closing is silent; the id is then unknown (once the device confirmed
    // the close: input sent meanwhile goes with the channel), and can be
    // opened again.
    cloudSend(cloudChannel(kSession, 1, [](SshMsg& m) { m.mutable_close_channel(); }));
    ASSERT_TRUE(eventually([&] {
        type(1, "ls\n");
        // An answer for another id shows that the session handled the input.
        cloudSend(cloudChannel(kSession, 9, cases[0].fill));
        failureText(9);
        return m_cloud->count(channelCase(kSession, 1, SshMsg::kChannelFailedWithReason)) > 0;
    }));
    EXPECT_EQ(failureText(1), "no such channel for exec");
    EXPECT_EQ(m_cloud->count(channelCase(kSession, 1, SshMsg::kChannelFailedWithReason)), 0u);
    createChannel(1);
    type(1, "echo AGAIN-$((3+4))\n");
    readUntil(kSession, 1, "AGAIN-7");
}

TEST_F(SshChannelTest, ChannelRequestsWithoutAConnectionAreRefused) {
    startCloud();
    openSession(3);
    const std::vector<std::function<void(SshMsg&)>> requests = {
        [](SshMsg& m) { m.mutable_create_channel(); },
        [](SshMsg& m) { m.set_execute_command("ls\n"); },
        [](SshMsg& m) { m.mutable_close_channel(); },
    };
    for (const auto& fill : requests) {
        cloudSend(cloudChannel(3, 1, fill));
        EXPECT_EQ(m_cloud->take(channelCase(3, 1, SshMsg::kChannelFailedWithReason))
                      .msg.ssh()
                      .channel_message()
                      .msg()
                      .channel_failed_with_reason(),
                  "no SSH connection");
    }
    // After an answer without a login, too.
    EXPECT_EQ(login(3, {}).msg.ssh().msg_case(), SshMsg::kNotSupported);
    cloudSend(cloudChannel(3, 2, requests[0]));
    m_cloud->take(channelCase(3, 2, SshMsg::kChannelFailedWithReason));
}

TEST_F(SshChannelTest, SessionEndsOnReusedChannelIdAndOnSecondLogin) {
    loggedIn();
    createChannel(1);
    cloudSend(cloudChannel(kSession, 1, [](SshMsg& m) { m.mutable_create_channel(); }));
    m_cloud->take(sessionClosed(kSession));
    EXPECT_EQ(m_logger->countContaining("cloud attempted CreateChannel(1) but that channel already exists"), 1u);

    openSession(kSession + 1);
    SshTarget t = makeTarget(loopbackAddress(m_sshd->port()));
    t.mutable_credentials()->set_username(m_sshd->user());
    t.mutable_credentials()->set_password(m_sshd->password());
    ASSERT_EQ(login(kSession + 1, {t}).msg.ssh().msg_case(), SshMsg::kSupported);
    cloudSend(cloudSsh(kSession + 1, [&](SshMsg& ssh) {
        ssh.mutable_create_session()->set_backoff(0);
        *ssh.mutable_create_session()->add_targets() = t;
    }));
    m_cloud->take(sessionClosed(kSession + 1));
    EXPECT_EQ(m_cloud->count(anyAnswer(kSession + 1)), 0u);
}

TEST_F(SshChannelTest, CloudCloseDisconnectsWithSessionClosed) {
    loggedIn();
    createChannel(1);
    AgentMsg gate;
    auto closed = newMessage(0);
    closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(kSession);
    cloudSend(closed);
    m_cloud->take(sessionClosed(kSession));
    EXPECT_TRUE(eventually([&] { return m_sshd->log().find(": session closed") != std::string::npos; }))
        << m_sshd->log();
}

TEST_F(SshChannelTest, DeviceDroppingTcpEndsTheSession) {
    loggedIn();
    createChannel(1);
    type(1, "echo UP-$((1+1))\n");
    readUntil(kSession, 1, "UP-2");
    m_sshd->dropConnections();
    m_cloud->take(sessionClosed(kSession));
}

TEST_F(SshChannelTest, KeepalivesRideOnTheReadinessWait) {
    SshdOptions options;
    options.logLevel = "DEBUG1";
    setKey("SshService.keepalive-interval", "1");
    loggedIn(options);
    createChannel(1);
    EXPECT_TRUE(eventually([&] {
        const std::string log = m_sshd->log();
        size_t first = log.find("keepalive@libssh2.org");
        return first != std::string::npos && log.find("keepalive@libssh2.org", first + 1) != std::string::npos;
    })) << m_sshd->log();
}

class SshResultsWindowTest : public SshChannelTest, public ::testing::WithParamInterface<int> {};

TEST_P(SshResultsWindowTest, UnreleasedResultsNeverExceedTheWindow) {
    const int window = GetParam();
    setKey("SshService.window-size", std::to_string(window));
    loggedIn();
    createChannel(1);
    takeResults(*m_cloud, kSession, 1);
    m_cloud->holdResults = true;
    type(1, "seq 1 30000; echo END-$((6*7))\n");
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        // The cloud records a piece before it holds it: one recorded after a
        // round's take was still released by that round, and if it was the
        // last, no other comes to be held. It is taken here, before waiting.
        text += takeResults(*m_cloud, kSession, 1);
        if (text.find("END-42") != std::string::npos) break;
        ASSERT_TRUE(m_cloud->waitHeld(1));
        EXPECT_LE(m_cloud->held(), static_cast<size_t>(window));
        text += takeResults(*m_cloud, kSession, 1);
        m_cloud->releaseHeld();
    }
    m_cloud->holdResults = false;
    m_cloud->releaseHeld();
    EXPECT_NE(text.find(expectedSeq(30000)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Windows, SshResultsWindowTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Window" + std::to_string(info.param); });

}  // namespace
