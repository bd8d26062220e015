// The one-descriptor readiness check the sockets use instead of a select round.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agentlib/net/SocketUtils.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class PollOnceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends), 0); }
    void TearDown() override {
        for (int fd : m_ends) {
            if (fd >= 0) ::close(fd);
        }
    }
    int m_ends[2] = {-1, -1};
};

TEST_F(PollOnceTest, ReportsOnlyWhatTheDescriptorIsReadyFor) {
    EXPECT_EQ(SocketUtils::pollOnce(m_ends[0], POLLIN), 0) << "nothing to read yet";
    EXPECT_EQ(SocketUtils::pollOnce(m_ends[0], POLLOUT) & POLLOUT, POLLOUT);
    ASSERT_EQ(::write(m_ends[1], "x", 1), 1);
    EXPECT_EQ(SocketUtils::pollOnce(m_ends[0], POLLIN) & POLLIN, POLLIN);
}

TEST_F(PollOnceTest, AHangUpCountsAsReady) {
    ::close(m_ends[1]);
    m_ends[1] = -1;
    EXPECT_NE(SocketUtils::pollOnce(m_ends[0], POLLIN), 0);
}

TEST_F(PollOnceTest, WaitsForBytesThatComeWithinTheLimit) {
    std::thread writer([fd = m_ends[1]] {
        std::this_thread::sleep_for(milliseconds(20));
        (void)::write(fd, "x", 1);
    });
    // Generous limit: the check is that a wait sees bytes arriving during it.
    EXPECT_EQ(SocketUtils::pollOnce(m_ends[0], POLLIN, std::chrono::seconds(10)) & POLLIN, POLLIN);
    writer.join();
}

}  // namespace
