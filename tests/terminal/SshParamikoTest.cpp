// Sessions against scripted devices (paramiko) for what a stock sshd will
// not do on demand: a login with two keyboard-interactive prompts, a device
// that sends SSH_MSG_DISCONNECT mid-session, and devices that refuse the
// terminal, the shell or a second channel.

#include <gtest/gtest.h>

#include "terminal/ParamikoPeer.h"
#include "terminal/TerminalTestSupport.h"

using namespace terminaltest;

namespace {

class SshParamikoTest : public TerminalTest {
protected:
    // Session `id` logged in to the device (or the answer when it is not).
    SshMsg::MsgCase loginTo(const ParamikoPeer& device, int32_t id, const std::string& password) {
        if (!m_cloudUp) startCloud();
        m_cloudUp = true;
        openSession(id);
        SshTarget t = makeTarget(loopbackAddress(device.port()));
        t.mutable_credentials()->set_username(ParamikoPeer::kUser);
        t.mutable_credentials()->set_password(password);
        return login(id, {t}).msg.ssh().msg_case();
    }

    void createChannel(int32_t id, int32_t channel) {
        cloudSend(cloudChannel(id, channel, [](SshMsg& m) { m.mutable_create_channel(); }));
    }

    void type(int32_t id, int32_t channel, const std::string& text) {
        cloudSend(cloudChannel(id, channel, [&](SshMsg& m) { m.set_execute_command(text); }));
    }

    bool m_cloudUp = false;
};

TEST_F(SshParamikoTest, LoginAnswersEveryKeyboardInteractivePrompt) {
    ParamikoPeer device("multiprompt");
    EXPECT_EQ(loginTo(device, 1, ParamikoPeer::kPassword), SshMsg::kSupported);
    EXPECT_EQ(loginTo(device, 2, "wrong-Pw"), SshMsg::kNotAuthorized);
}

TEST_F(SshParamikoTest, DisconnectFromTheDeviceEndsTheSession) {
    ParamikoPeer device("disconnect");
    ASSERT_EQ(loginTo(device, 3, ParamikoPeer::kPassword), SshMsg::kSupported);
    createChannel(3, 1);
    m_cloud->take(channelCase(3, 1, SshMsg::kChannelCreated));
    readUntil(3, 1, "device> ");
    type(3, 1, "show version\n");
    m_cloud->take(sessionClosed(3));
}

TEST_F(SshParamikoTest, RefusedTerminalStillGivesAWorkingChannel) {
    ParamikoPeer device("refuse-pty");
    ASSERT_EQ(loginTo(device, 4, ParamikoPeer::kPassword), SshMsg::kSupported);
    createChannel(4, 1);
    m_cloud->take(channelCase(4, 1, SshMsg::kChannelCreated));
    type(4, 1, "show clock\n");
    readUntil(4, 1, "got: show clock");
}

TEST_F(SshParamikoTest, RefusedShellOnTheOnlyChannelEndsTheSession) {
    ParamikoPeer device("refuse-shell");
    ASSERT_EQ(loginTo(device, 5, ParamikoPeer::kPassword), SshMsg::kSupported);
    createChannel(5, 1);
    m_cloud->take(sessionClosed(5));
    EXPECT_EQ(m_cloud->count(channelCase(5, 1, SshMsg::kChannelCreated)), 0u);
}

TEST_F(SshParamikoTest, RefusedSecondChannelFailsAloneWhileTheFirstWorks) {
    ParamikoPeer device("refuse-second");
    ASSERT_EQ(loginTo(device, 6, ParamikoPeer::kPassword), SshMsg::kSupported);
    createChannel(6, 1);
    m_cloud->take(channelCase(6, 1, SshMsg::kChannelCreated));
    createChannel(6, 2);
    const std::string reason = m_cloud->take(channelCase(6, 2, SshMsg::kChannelFailedWithReason))
                                   .msg.ssh()
                                   .channel_message()
                                   .msg()
                                   .channel_failed_with_reason();
    EXPECT_EQ(reason.rfind("libssh2_channel_open_session", 0), 0u) << reason;
    type(6, 1, "still here\n");
    readUntil(6, 1, "got: still here");
}

}  // namespace
