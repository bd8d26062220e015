// Without CAP_NET_RAW the ICMP worker starts anyway: echo only through the
// kernel's ping socket where the group may use one, else every ping is
// answered FAILED 10013. The test runs this binary again with the
// capability dropped; the child tests run only there, in a network
// namespace of their own.

#include <source_location>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <fstream>

#include "agentlib/scan/NmapPingWorker.h"
#include "net/SessionTestSupport.h"
#include "scan/ScanTestSupport.h"
#include "scan/TestNetwork.h"

namespace {

constexpr const char* kChildVariable = "KESTO_SCAN_DEGRADED_CHILD";

bool isChild() { return std::getenv(kChildVariable) != nullptr; }

bool hasNetRaw() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return true;
    return (data[0].effective & (1u << CAP_NET_RAW)) != 0;
}

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(DegradedIcmp, WorkerRunsWithoutNetRaw) {
    if (isChild()) GTEST_SKIP() << "the parent side";
    setenv(kChildVariable, "1", 1);
    std::string output;
    int status = runProgram(
        {"setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--", selfPath(), "--gtest_filter=DegradedIcmpChild.*"},
        {}, &output);
    unsetenv(kChildVariable);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

// Alone in a fresh network namespace with only loopback up, so the pings go
// nowhere else.
class DegradedIcmpChild : public SessionTest {
protected:
    void SetUp() override {
        if (!isChild()) GTEST_SKIP() << "runs only without CAP_NET_RAW, started by DegradedIcmp";
        ASSERT_FALSE(hasNetRaw());
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_flags = IFF_UP | IFF_RUNNING;
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0);
        close(fd);
        SessionTest::SetUp();
        m_requester = inboxActor("Requester", m_answers);
    }
    void TearDown() override {
        if (!isChild()) return;
        m_requester.reset();
        m_last = Received{};
        SessionTest::TearDown();
    }

    void allowPingSocketsForGroup(const char* range) {
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range;
    }

    const NmapPingResult* answerTo(const ActorRef& worker, int id, int types, std::source_location where = std::source_location::current()) {
        worker->tell(m_requester, pingMessage(id, inetAddr("127.0.0.2"), 1000, types));
        m_last = m_answers->take([id](const Message& m) { return isPingResult(m) && m.id == id; }, where);
        return m_last.message ? &m_last.message->v1().nmap().ping_result() : nullptr;
    }

    std::shared_ptr<Inbox> m_answers = std::make_shared<Inbox>();
    ActorRef m_requester;
    Received m_last;
};

TEST_F(DegradedIcmpChild, NoSocketAtAllAnswersFailed) {
    allowPingSocketsForGroup("1 0");
    // Opened here: this thread is surely in the namespace made above.
    ActorRef worker = spawn(NmapPingWorker::props(openIcmpChannel()), "IcmpWorker");
    const NmapPingResult* result = answerTo(worker, 1, 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status(), NmapPingResult::FAILED);
    EXPECT_EQ(result->failure(), 10013);
    EXPECT_TRUE(m_logger->waitForLine("ICMP worker degraded: no ICMP socket"));
}

TEST_F(DegradedIcmpChild, PingSocketServesEchoOnly) {
    allowPingSocketsForGroup("0 0");
    // Opened here: this thread is surely in the namespace made above.
    ActorRef worker = spawn(NmapPingWorker::props(openIcmpChannel()), "IcmpWorker");
    const NmapPingResult* echo = answerTo(worker, 1, 7);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->status(), NmapPingResult::ONLINE);
    EXPECT_EQ(echo->icmp_type(), 0);
    const NmapPingResult* timestamp = answerTo(worker, 2, 2);
    ASSERT_NE(timestamp, nullptr);
    EXPECT_EQ(timestamp->status(), NmapPingResult::FAILED);
    EXPECT_EQ(timestamp->failure(), 10013);
    EXPECT_TRUE(m_logger->waitForLine("ICMP worker degraded: no raw ICMP socket"));
}

}  // namespace
