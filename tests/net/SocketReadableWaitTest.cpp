#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "agentlib/actor/BusyHost.h"
#include "agentlib/net/SocketReadableWait.h"

namespace {

using std::chrono::microseconds;

// Two connected datagram sockets: what is written to one is read on the other.
class DatagramPair {
public:
    DatagramPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, m_fds), 0); }
    ~DatagramPair() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int reader() const { return m_fds[0]; }
    void send() const { ASSERT_EQ(::send(m_fds[1], "x", 1, 0), 1); }

private:
    int m_fds[2] = {-1, -1};
};

// The scheduler's state letter of one thread of this process ('S' while it
// sleeps in the kernel).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

TEST(SocketReadableWait, QueuedOrAbsentDatagram) {
    struct Case {
        const char* name;
        bool queued;
        microseconds spin;
        microseconds whole;
        ReadableWait expected;
    };
    const Case cases[] = {
        {"queued, seen while looking", true, microseconds(400), microseconds(1000), ReadableWait::kSpun},
        {"queued, no looking asked: the first look still sees it", true, microseconds(0), microseconds(1000),
         ReadableWait::kSpun},
        {"queued, no time at all", true, microseconds(0), microseconds(0), ReadableWait::kSpun},
        {"nothing, no time at all", false, microseconds(0), microseconds(0), ReadableWait::kMissed},
        {"nothing, looking then sleeping", false, microseconds(200), microseconds(2000), ReadableWait::kMissed},
        {"nothing, looking only", false, microseconds(2000), microseconds(2000), ReadableWait::kMissed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramPair pair;
        if (c.queued) pair.send();
        EXPECT_EQ(awaitReadable(pair.reader(), c.spin, c.whole), c.expected);
    }
}

TEST(SocketReadableWait, LookingNeverOutlastsTheWholeWait) {
    // The whole wait is the request's own time-out at most: a looking time
    // longer than it must not hold the caller past it.
    DatagramPair pair;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(awaitReadable(pair.reader(), std::chrono::seconds(30), microseconds(1000)), ReadableWait::kMissed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Waits on a pair whose datagram is sent only once the waiting thread sleeps
// in the kernel: a wait that is still looking never shows asleep, so the
// datagram cannot be found by looking.
ReadableWait awaitDatagramSentOnceAsleep(microseconds spin, microseconds whole) {
    DatagramPair pair;
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        pid_t tid = 0;
        while ((tid = waiter.load()) == 0) std::this_thread::yield();
        while (!returned.load() && threadState(tid) != 'S') std::this_thread::yield();
        if (!returned.load()) pair.send();
    });
    waiter = static_cast<pid_t>(syscall(SYS_gettid));
    const ReadableWait outcome = awaitReadable(pair.reader(), spin, whole);
    returned = true;
    sender.join();
    return outcome;
}

TEST(SocketReadableWait, DatagramWhileAsleepEndsTheWait) {
    // After looking, the rest of the wait is spent asleep: a datagram that
    // comes then wakes it long before the wait would end.
    EXPECT_EQ(awaitDatagramSentOnceAsleep(microseconds(0), std::chrono::seconds(60)), ReadableWait::kSlept);
}

namespace {

// Pins the calling thread, and `spinners` busy threads beside it, to the one
// processor it runs on, for the life of the object: every look of a wait then
// gives the processor to a thread that keeps it for a time slice, as on a
// host whose cores are all taken.
class OneBusyProcessor {
public:
    explicit OneBusyProcessor(int spinners) {
        sched_getaffinity(0, sizeof(m_before), &m_before);
        CPU_ZERO(&m_one);
        CPU_SET(sched_getcpu(), &m_one);
        sched_setaffinity(0, sizeof(m_one), &m_one);
        for (int i = 0; i < spinners; ++i) {
            m_threads.emplace_back([this] {
                sched_setaffinity(0, sizeof(m_one), &m_one);
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~OneBusyProcessor() {
        m_stop = true;
        for (std::thread& thread : m_threads) thread.join();
        sched_setaffinity(0, sizeof(m_before), &m_before);
    }

private:
    cpu_set_t m_before{};
    cpu_set_t m_one{};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace

TEST(SocketReadableWait, OnAProcessorOthersKeepBusyWaitsSleepInsteadOfLooking) {
    forgetSlowLooks();
    ASSERT_TRUE(lookingPays());
    {
        OneBusyProcessor busy(2);
        DatagramPair quiet;
        // A look hands the processor to a spinner for a time slice: the wait
        // stops looking, and its time runs out asleep. Two such looks close
        // together pause the looking of the whole process (a few tries: a
        // loaded test machine may space any two of them out).
        for (int wait = 0; wait < 20 && lookingPays(); ++wait) {
            EXPECT_EQ(awaitReadable(quiet.reader(), std::chrono::milliseconds(5), std::chrono::milliseconds(5)),
                      ReadableWait::kMissed);
        }
        EXPECT_FALSE(lookingPays());
    }
    // While it is paused every wait sleeps from its start, its looking time
    // too, and is woken by the datagram. Paused anew just before the wait:
    // the pause is short, and a loaded test machine may have let it end
    // meanwhile.
    noteSlowLook();
    noteSlowLook();
    EXPECT_EQ(awaitDatagramSentOnceAsleep(std::chrono::seconds(10), std::chrono::seconds(10)), ReadableWait::kSlept);
}
