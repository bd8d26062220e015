// The /proc readers, the counter query over a fixture /proc whose files the
// test rewrites between samples (with a clock the test moves), the counter
// sets' lines, and the process counters of a live child process found by
// its argv[0].

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "agentlib/core/Log.h"
#include "TempFolder.h"
#include "platform/PdhCounterSet.h"
#include "platform/PerfCounterQuery.h"
#include "platform/ProcReaders.h"

namespace {

std::string statLine(uint64_t user, uint64_t system, int threads, uint64_t start, const std::string& name = "x") {
    return "100 (" + name + ") S 1 100 100 0 -1 4194560 10 0 0 0 " + std::to_string(user) + " " +
           std::to_string(system) + " 0 0 20 0 " + std::to_string(threads) + " 0 " + std::to_string(start) +
           " 1000 200\n";
}

std::string snmpText(int64_t outRequests, int64_t inReceives, int64_t outMsgs, int64_t inMsgs, int64_t outEchos,
                     int64_t outMasks) {
    return "Ip: Forwarding DefaultTTL InReceives OutRequests\n"
           "Ip: 2 64 " + std::to_string(inReceives) + " " + std::to_string(outRequests) + "\n"
           "Icmp: InMsgs InErrors InEchos OutMsgs OutEchos OutTimestamps OutAddrMasks\n"
           "Icmp: " + std::to_string(inMsgs) + " 0 3 " + std::to_string(outMsgs) + " " + std::to_string(outEchos) +
           " 0 " + std::to_string(outMasks) + "\n"
           "IcmpMsg: InType3 OutType3\nIcmpMsg: 1 1\n"
           "Udp: InDatagrams\nUdp: 5\n";
}

// A /proc of one machine with processes the test adds and changes.
class FakeProc {
public:
    FakeProc() { std::filesystem::create_directories(m_folder.path() / "net"); }

    std::string root() const { return m_folder.path().string(); }

    void machine(const std::string& cpuLine, const std::string& snmp) {
        TempFolder::write(root() + "/stat", cpuLine + "\ncpu0 1 2 3 4 5 6 7 8\nintr 5\n");
        TempFolder::write(root() + "/net/snmp", snmp);
    }

    void process(int pid, const std::string& argv0, const std::string& stat, int64_t rssAnonKb, int64_t rssKb,
                 int fds, const std::string& io) {
        const std::string dir = root() + "/" + std::to_string(pid);
        std::filesystem::create_directories(dir + "/fd");
        TempFolder::write(dir + "/cmdline", argv0 + std::string(1, '\0') + "-service" + std::string(1, '\0'));
        TempFolder::write(dir + "/stat", stat);
        TempFolder::write(dir + "/status", "Name:\tx\nVmRSS:\t" + std::to_string(rssKb) + " kB\nRssAnon:\t" +
                                               std::to_string(rssAnonKb) + " kB\nVmSwap:\t0 kB\n");
        std::filesystem::remove_all(dir + "/fd");
        std::filesystem::create_directories(dir + "/fd");
        for (int i = 0; i < fds; ++i) TempFolder::write(dir + "/fd/" + std::to_string(i), "");
        TempFolder::write(dir + "/io", io);
    }

    void remove(int pid) { std::filesystem::remove_all(root() + "/" + std::to_string(pid)); }

private:
    TempFolder m_folder;
};

std::string ioText(uint64_t rchar, uint64_t wchar, uint64_t syscr, uint64_t syscw) {
    return "rchar: " + std::to_string(rchar) + "\nwchar: " + std::to_string(wchar) + "\nsyscr: " +
           std::to_string(syscr) + "\nsyscw: " + std::to_string(syscw) + "\nread_bytes: 0\n";
}

TEST(ProcReaders, CpuTotals) {
    const auto times = parseCpuTotals("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1\n");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->total(), 468u);
    EXPECT_EQ(times->busy(), 63u);
    EXPECT_EQ(times->userTime(), 12u);
    EXPECT_EQ(times->privilegedTime(), 43u);
    for (const std::string bad : {"", "cpu0 1 2 3 4 5 6 7\n", "cpu 1 2 3\n", "cpu 1 2 x 4 5 6 7 8\n",
                                  "cpu -1 2 3 4 5 6 7 8\n", "cpu 99999999999999999999999 0 0 0 0 0 0 0\n"}) {
        EXPECT_FALSE(parseCpuTotals(bad)) << bad;
    }
}

TEST(ProcReaders, ProcessStatCountsFieldsFromTheLastParenthesis) {
    const auto stat = parseProcessStat(statLine(731, 129, 9, 4242, "Kesto (svc) x"));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->userTicks, 731u);
    EXPECT_EQ(stat->systemTicks, 129u);
    EXPECT_EQ(stat->threads, 9);
    EXPECT_EQ(stat->startTicks, 4242u);
    const std::vector<std::string> bad = {"", "100 (x S 1 2", "1 (x) S 1 2 3", statLine(7, 1, -3, 5),
                                          "100 (x) S 1 100 100 0 -1 0 10 0 0 0 7x 1 0 0 20 0 1 0 5"};
    for (const std::string& text : bad) {
        EXPECT_FALSE(parseProcessStat(text)) << text;
    }
}

TEST(ProcReaders, ProcessIoNeedsAllFourCounts) {
    const auto io = parseProcessIo(ioText(100, 200, 3, 4));
    ASSERT_TRUE(io);
    EXPECT_EQ(io->readBytes, 100u);
    EXPECT_EQ(io->writeBytes, 200u);
    EXPECT_EQ(io->readCalls, 3u);
    EXPECT_EQ(io->writeCalls, 4u);
    EXPECT_FALSE(parseProcessIo("rchar: 1\nwchar: 2\nsyscr: 3\n"));
    EXPECT_FALSE(parseProcessIo("rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: -4\n"));
}

TEST(ProcReaders, SnmpTableByName) {
    const auto icmp = parseSnmpCounters(snmpText(1, 2, 30, 40, 5, 6), "Icmp");
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->at("OutMsgs"), 30);
    EXPECT_EQ(icmp->at("InMsgs"), 40);
    EXPECT_EQ(icmp->at("OutAddrMasks"), 6);
    // "Icmp:" is not a prefix match for "IcmpMsg:" lines.
    EXPECT_EQ(icmp->count("InType3"), 0u);
    const auto ip = parseSnmpCounters(snmpText(11, 22, 0, 0, 0, 0), "Ip");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->at("OutRequests"), 11);

    struct Case {
        std::string text;
        const char* why;
    };
    const std::vector<Case> bad = {
        {"Icmp: InMsgs OutMsgs\n", "no value line"},
        {"Icmp: InMsgs OutMsgs\nIcmp: 1\n", "fewer values than names"},
        {"Icmp: InMsgs\nIcmp: 1 2\n", "more values than names"},
        {"Icmp: InMsgs OutMsgs\nIcmp: 1 x\n", "a value that is no number"},
        {"Ip: A\nIp: 1\n", "no such protocol"},
        {"", "empty"},
    };
    for (const Case& c : bad) EXPECT_FALSE(parseSnmpCounters(c.text, "Icmp")) << c.why;
}

TEST(ProcReaders, FindsTheOldestProcessByArgvZero) {
    FakeProc proc;
    proc.process(300, "/opt/kesto/KestoAgentService", statLine(1, 1, 1, 900), 1, 1, 0, ioText(0, 0, 0, 0));
    proc.process(200, "KestoAgentService", statLine(1, 1, 1, 500), 1, 1, 0, ioText(0, 0, 0, 0));
    proc.process(100, "/opt/kesto/KestoAgentServiceX", statLine(1, 1, 1, 1), 1, 1, 0, ioText(0, 0, 0, 0));
    std::filesystem::create_directories(proc.root() + "/7");  // a kernel thread: no command line
    TempFolder::write(proc.root() + "/7/cmdline", "");
    EXPECT_EQ(findProcessByName(proc.root(), "KestoAgentService"), proc.root() + "/200");
    EXPECT_EQ(findProcessByName(proc.root(), "KestoWatchdogService"), std::nullopt);
    EXPECT_EQ(findProcessByName(proc.root(), ""), std::nullopt);
    EXPECT_EQ(commandBaseName(std::string("/a/b/c\0-x\0", 10)), "c");
}

class CounterQueryTest : public ::testing::Test {
protected:
    PerfCounterQuery::Sources sources() {
        PerfCounterQuery::Sources s;
        s.procRoot = m_proc.root();
        s.clockMicros = [this] { return m_now; };
        s.ticksPerSecond = 100;
        return s;
    }

    FakeProc m_proc;
    int64_t m_now = 1'000'000;
};

TEST_F(CounterQueryTest, RejectsPathsItCannotRead) {
    std::unique_ptr<PerfCounterQuery> query;
    ASSERT_EQ(PerfCounterQuery::open(sources(), query), PerfStatus::Ok);
    struct Case {
        std::string path;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"\\Processor(_Total)\\% Processor Time", PerfStatus::Ok},
        {"\\Process(KestoAgentService)\\Thread Count", PerfStatus::Ok},
        {"\\ICMP\\Sent Address Mask", PerfStatus::Ok},
        {"\\IPv4\\Datagrams/sec", PerfStatus::Ok},
        {"\\Prozessor(_Total)\\Prozessorzeit (%)", PerfStatus::NoObject},
        {"\\Process(KestoAgentService)\\Prozessorzeit (%)", PerfStatus::NoCounter},
        {"\\Processor(3)\\% User Time", PerfStatus::NoInstance},
        {"\\ICMP(x)\\Sent Echo/sec", PerfStatus::NoObject},
        {"Processor(_Total)\\% User Time", PerfStatus::BadPath},
        {"\\Processor(_Total)", PerfStatus::BadPath},
        {"\\Process()\\Working Set", PerfStatus::BadPath},
        {"\\Process(x\\Working Set", PerfStatus::BadPath},
        {"\\ICMP\\Sent Echo/sec\\more", PerfStatus::BadPath},
        {"", PerfStatus::BadPath},
    };
    for (const Case& c : cases) {
        std::size_t handle = 99;
        EXPECT_EQ(query->addCounter(c.path, handle), c.status) << c.path;
    }
    std::unique_ptr<PerfCounterQuery> none;
    PerfCounterQuery::Sources missing = sources();
    missing.procRoot = m_proc.root() + "/absent";
    EXPECT_EQ(PerfCounterQuery::open(missing, none), PerfStatus::NoMachine);
    EXPECT_FALSE(none);
    EXPECT_EQ(perfStatusText(PerfStatus::NoObject), "0xc0000bb8");
}

TEST_F(CounterQueryTest, RatesAndSharesCoverTheTimeBetweenSamples) {
    m_proc.machine("cpu  100 0 50 800 50 0 0 0", snmpText(1000, 2000, 10, 20, 4, 7));
    m_proc.process(42, "/opt/kesto/KestoAgentService", statLine(100, 50, 12, 77), 3000, 5000, 6,
                   ioText(1000, 500, 10, 5));
    std::unique_ptr<PerfCounterQuery> query;
    ASSERT_EQ(PerfCounterQuery::open(sources(), query), PerfStatus::Ok);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        // 350 busy ticks in 1000 machine ticks: 35 % (user 30, privileged 5).
        {"\\Processor(_Total)\\% Processor Time", 35},
        {"\\Processor(_Total)\\% User Time", 30},
        {"\\Processor(_Total)\\% Privileged Time", 5},
        // 250 user ticks and 50 system ticks in 2 s at 100 ticks/s.
        {"\\Process(KestoAgentService)\\% Processor Time", 150},
        {"\\Process(KestoAgentService)\\% User Time", 125},
        {"\\Process(KestoAgentService)\\% Privileged Time", 25},
        {"\\Process(KestoAgentService)\\Private Bytes", 4000 * 1024},
        {"\\Process(KestoAgentService)\\Working Set", 6000 * 1024},
        {"\\Process(KestoAgentService)\\Handle Count", 3},
        {"\\Process(KestoAgentService)\\Thread Count", 14},
        {"\\Process(KestoAgentService)\\IO Data Operations/sec", 10},
        {"\\Process(KestoAgentService)\\IO Data Bytes/sec", 1500},
        {"\\ICMP\\Messages Sent/sec", 5},
        {"\\ICMP\\Messages Received/sec", 1},
        {"\\ICMP\\Sent Echo/sec", 3},
        {"\\ICMP\\Sent Address Mask", 9},
        {"\\IPv4\\Datagrams Sent/sec", 50},
        {"\\IPv4\\Datagrams Received/sec", 100},
        {"\\IPv4\\Datagrams/sec", 150},
    };
    std::vector<std::size_t> handles;
    for (const auto& [path, value] : expected) {
        std::size_t handle = 0;
        ASSERT_EQ(query->addCounter(path, handle), PerfStatus::Ok) << path;
        handles.push_back(handle);
    }
    int64_t value = 0;
    EXPECT_EQ(query->formattedValue(handles[0], value), PerfStatus::NoData);
    query->collect();
    // One sample: sizes and counts, no rates.
    EXPECT_EQ(query->formattedValue(handles[0], value), PerfStatus::InvalidData);
    EXPECT_EQ(query->formattedValue(handles[9], value), PerfStatus::Ok);
    EXPECT_EQ(value, 12);

    m_now += 2'000'000;
    m_proc.machine("cpu  300 100 90 1450 50 10 0 0", snmpText(1100, 2200, 20, 22, 10, 9));
    m_proc.process(42, "/opt/kesto/KestoAgentService", statLine(350, 100, 14, 77), 4000, 6000, 3,
                   ioText(3000, 1500, 20, 15));
    query->collect();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(query->formattedValue(handles[i], value), PerfStatus::Ok) << expected[i].first;
        EXPECT_EQ(value, expected[i].second) << expected[i].first;
    }

    // The process restarted under the same name: no rates over the restart.
    m_now += 1'000'000;
    m_proc.process(42, "/opt/kesto/KestoAgentService", statLine(1, 1, 2, 999), 4000, 6000, 3, ioText(0, 0, 0, 0));
    query->collect();
    EXPECT_EQ(query->formattedValue(handles[3], value), PerfStatus::InvalidData);
    EXPECT_EQ(query->formattedValue(handles[11], value), PerfStatus::InvalidData);
    EXPECT_EQ(query->formattedValue(handles[9], value), PerfStatus::Ok);

    // Gone: no instance. The machine's counters went backwards: no value.
    m_now += 1'000'000;
    m_proc.remove(42);
    m_proc.machine("cpu  1 1 1 1 1 1 1 1", "Ip: garbage\n");
    query->collect();
    EXPECT_EQ(query->formattedValue(handles[7], value), PerfStatus::NoInstance);
    EXPECT_EQ(query->formattedValue(handles[0], value), PerfStatus::InvalidData);
    EXPECT_EQ(query->formattedValue(handles[16], value), PerfStatus::InvalidData);
}

class CounterSetTest : public CounterQueryTest {
protected:
    void SetUp() override {
        setMainLogger(m_logger);
        setLogLevel(7);
    }
    void TearDown() override {
        setLogLevel(6);
        setMainLogger(nullptr);
    }
    std::shared_ptr<CapturingLogger> m_logger = std::make_shared<CapturingLogger>();
};

TEST_F(CounterSetTest, LinesKeepTheOrderAndLeaveOutWhatHasNoValue) {
    m_proc.machine("cpu  100 0 50 800 50 0 0 0", snmpText(1000, 2000, 10, 20, 4, 7));
    m_proc.process(42, "/usr/bin/KestoAgentService", statLine(100, 50, 12, 77), 3000, 5000, 6, "junk\n");
    auto sets = machineCounterSets("KestoWatchdogService", "KestoAgentService", sources());
    ASSERT_EQ(sets.size(), 5u);
    // Right after the base sample: the rates have no value yet.
    EXPECT_EQ(sets[0]->formattedValue(), "Processor(_Total)");
    EXPECT_EQ(sets[1]->formattedValue(), "Process(KestoWatchdogService)");
    EXPECT_EQ(sets[2]->formattedValue(),
              "Process(KestoAgentService) privsz:3072000 wssz:5120000 handles:6 threads:12");
    EXPECT_EQ(sets[3]->formattedValue(), "ICMP addr:7");

    m_now += 1'000'000;
    m_proc.machine("cpu  107 0 54 889 50 0 0 0", snmpText(1010, 2020, 11, 25, 5, 8));
    m_proc.process(42, "/usr/bin/KestoAgentService", statLine(110, 52, 12, 77), 3000, 5000, 6, "junk\n");
    for (auto& set : sets) set->collect();
    std::vector<std::string> lines;
    for (auto& set : sets) lines.push_back(set->formattedValue());
    const std::vector<std::string> expected = {
        "Processor(_Total) cpu%:11 usr%:7 sys%:4",
        "Process(KestoWatchdogService)",
        // No io file of a readable shape: the two io counters are left out, the rest keep their order.
        "Process(KestoAgentService) cpu%:12 usr%:10 sys%:2 privsz:3072000 wssz:5120000 handles:6 threads:12",
        "ICMP sent:1 received:5 echo:1 timestamp:0 addr:8",
        "IPv4 sent:10 received:20",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(CounterSetTest, CountersOfAnotherLanguageAndAnUnopenedQuery) {
    m_proc.machine("cpu  1 0 1 8 0 0 0 0", snmpText(1, 1, 1, 1, 1, 1));
    PdhCounterSet foreign("Processor(_Total)", {{"Prozessorzeit (%)", "cpu%"}, {"% User Time", "usr%"}}, sources());
    m_now += 1'000'000;
    m_proc.machine("cpu  2 0 1 9 0 0 0 0", snmpText(1, 1, 1, 1, 1, 1));
    foreign.collect();
    EXPECT_EQ(foreign.formattedValue(), "Processor(_Total) usr%:50");
    EXPECT_EQ(m_logger->countExactly("7 PdhAddCounter (\\Processor(_Total)\\Prozessorzeit (%)): 0xc0000bb9"), 1u);

    PerfCounterQuery::Sources missing = sources();
    missing.procRoot = m_proc.root() + "/absent";
    PdhCounterSet unopened("ICMP", {{"Sent Echo/sec", "echo"}}, missing);
    unopened.collect();
    EXPECT_EQ(unopened.formattedValue(), "");
    EXPECT_EQ(m_logger->countExactly("4 PdhOpenQuery: 0xc0000bbb"), 1u);
}

// A child process under a name of its own (argv[0]), running once the call
// returns: the pipe closes on exec.
pid_t startNamedChild(const std::string& argv0) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", argv0.c_str(), "3600", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
}

TEST_F(CounterSetTest, ProcessOfALiveChildAndAfterItEnded) {
    const std::string name = "kesto-counter-probe-" + std::to_string(getpid());
    const pid_t child = startNamedChild(name);
    ASSERT_GT(child, 0);
    PdhCounterSet set("Process(" + name + ")", {{"Thread Count", "threads"}, {"Working Set", "wssz"},
                                                {"Handle Count", "handles"}, {"% User Time", "usr%"}});
    set.collect();
    const std::string line = set.formattedValue();
    EXPECT_EQ(line.rfind("Process(" + name + ") threads:1 wssz:", 0), 0u) << line;
    EXPECT_NE(line.find(" handles:"), std::string::npos) << line;
    EXPECT_NE(line.find(" usr%:0"), std::string::npos) << line;

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    set.collect();
    EXPECT_EQ(set.formattedValue(), "Process(" + name + ")");
}

} // namespace
