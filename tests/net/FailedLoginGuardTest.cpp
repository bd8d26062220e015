// The failed-login count per source address shared by the FTP server and the
// Telnet debug shell, on a clock the test moves itself: the growing wait,
// turns spaced across connections, the lock-out window logged once, and what
// clears a source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/net/FailedLoginGuard.h"

namespace {

class FailedLoginGuardTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setKey("LoginGuard.delay", "100");
        setKey("LoginGuard.max-delay", "800");
        setKey("LoginGuard.lockout-failures", "6");
        setKey("LoginGuard.lockout-duration", "10000");
    }

    // A wrong password from `source` once its turn has come; the turn's wait.
    int64_t failAt(const std::string& source, int64_t& now) {
        const int64_t wait = m_guard.admit(source, now);
        if (wait > 0) now += wait;
        m_guard.failed(source, "FTP server", now);
        return wait;
    }

    FailedLoginGuard m_guard;
};

TEST_F(FailedLoginGuardTest, EachFailureDoublesTheWaitUpToTheMostThenLocksTheSourceOut) {
    int64_t now = 1000;
    std::vector<int64_t> waits;
    for (int i = 0; i < 6; ++i) waits.push_back(failAt("10.0.0.1", now));
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 100, 200, 400, 800, 800}));
    EXPECT_EQ(m_guard.admit("10.0.0.1", now), -1);
    EXPECT_TRUE(m_guard.lockedOut("10.0.0.1", now + 9999));
    // Another address is not touched.
    EXPECT_EQ(m_guard.admit("10.0.0.2", now), 0);
    // The window passes: the source starts afresh.
    EXPECT_FALSE(m_guard.lockedOut("10.0.0.1", now + 10000));
    EXPECT_EQ(m_guard.admit("10.0.0.1", now + 10000), 0);
}

TEST_F(FailedLoginGuardTest, TurnsOfOneSourceAreSpacedWhateverConnectionTheyComeOn) {
    int64_t now = 0;
    failAt("10.0.0.1", now);
    failAt("10.0.0.1", now);
    // Three connections ask at the same moment: each waits for the one before.
    EXPECT_EQ(m_guard.admit("10.0.0.1", now), 200);  // the wait the last failure earned
    EXPECT_EQ(m_guard.admit("10.0.0.1", now), 400);
    EXPECT_EQ(m_guard.admit("10.0.0.1", now), 600);
}

TEST_F(FailedLoginGuardTest, TheLockOutIsLoggedOncePerWindow) {
    int64_t now = 0;
    for (int i = 0; i < 6; ++i) failAt("10.0.0.9", now);
    // Checks already waiting when the window began, and refusals inside it.
    for (int i = 0; i < 5; ++i) {
        m_guard.failed("10.0.0.9", "debug shell", now + i);
        EXPECT_EQ(m_guard.admit("10.0.0.9", now + i), -1);
    }
    EXPECT_EQ(m_logger->countContaining("failed logins from 10.0.0.9"), 1u);
    EXPECT_EQ(m_logger->countContaining("FTP server: 6 failed logins from 10.0.0.9; its logins are refused for 10 s"),
              1u);
    // The next window is logged again.
    now += 10000;
    for (int i = 0; i < 6; ++i) failAt("10.0.0.9", now);
    EXPECT_EQ(m_logger->countContaining("failed logins from 10.0.0.9"), 2u);
}

TEST_F(FailedLoginGuardTest, ASuccessClearsTheSourceAndOldSourcesMakeRoom) {
    int64_t now = 0;
    for (int i = 0; i < 5; ++i) failAt("10.0.0.1", now);
    m_guard.succeeded("10.0.0.1");
    EXPECT_EQ(m_guard.admit("10.0.0.1", now), 0);
    for (size_t i = 0; i < FailedLoginGuard::kMaxSources + 10; ++i) {
        int64_t t = static_cast<int64_t>(i);
        failAt("s" + std::to_string(i), t);
    }
    EXPECT_EQ(m_guard.sourceCount(), FailedLoginGuard::kMaxSources);
}

TEST_F(FailedLoginGuardTest, ZeroSettingsTurnEachPartOff) {
    setKey("LoginGuard.delay", "0");
    setKey("LoginGuard.lockout-failures", "0");
    int64_t now = 0;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(failAt("10.0.0.1", now), 0);
    EXPECT_FALSE(m_guard.lockedOut("10.0.0.1", now));
}

}  // namespace
