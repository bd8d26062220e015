// Packet capture and the connection list through the built program: fake
// tcpdump and netstat first on the search path record the arguments they
// are given; real netstat, and real tcpdump (as root) on the loopback
// interface while the test sends it traffic.

#include "shell/ShellProgram.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <thread>

namespace shelltest {
namespace {

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ShellCapture : public ShellProgramTest {
protected:
    void SetUp() override {
        ShellProgramTest::SetUp();
        m_bin = m_registry.folder() + "/bin";
        std::filesystem::create_directories(m_bin);
        // Each fake writes its arguments, one per line, then ends.
        for (const char* name : {"tcpdump", "netstat"}) {
            const std::string path = m_bin + "/" + name;
            std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                << "echo " << name << "-ran\n";
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }
    std::map<std::string, std::string> fakePath() const {
        return {{"PATH", m_bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    }
    std::string argsOf(const std::string& name) const { return readText(m_bin + "/" + name + ".args"); }
    bool ran(const std::string& name) const { return std::filesystem::exists(m_bin + "/" + name + ".args"); }

    std::string m_bin;
};

std::string lines(std::initializer_list<std::string> words) {
    std::string text;
    for (const std::string& word : words) text += word + "\n";
    return text;
}

// pcap start: the argument list tcpdump gets (before "-w <path>"), or the
// refusal printed and no tcpdump run.
struct PcapCase {
    const char* name;
    std::string command;
    std::string arguments;  // "" when refused
    std::string printed;
};

class PcapArguments : public ShellCapture, public ::testing::WithParamInterface<PcapCase> {};

TEST_P(PcapArguments, AreHandedToTcpdumpOrRefused) {
    const PcapCase& c = GetParam();
    const ProgramRun run = cmd(c.command, fakePath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.printed), std::string::npos) << c.printed << "\n--- in ---\n" << run.err;
    if (c.arguments.empty()) {
        EXPECT_FALSE(ran("tcpdump")) << argsOf("tcpdump");
        return;
    }
    const std::string args = argsOf("tcpdump");
    ASSERT_EQ(args.find(c.arguments + "-w\n" + m_logDir + "/pcap-"), 0u) << args;
    EXPECT_TRUE(args.ends_with(".pcap\n")) << args;
    EXPECT_NE(run.err.find(", putting result in " + m_logDir + "/pcap-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PcapArguments,
    ::testing::Values(
        PcapCase{"StartAlone", "pcap start", lines({"-X", "-v", "-G", "60", "-W", "1"}),
                 "Started capture for 60 seconds, putting result in "},
        PcapCase{"PacketsAndSeconds", "pcap start -c 100 -t 30",
                 lines({"-X", "-v", "-c", "100", "-G", "30", "-W", "1"}),
                 "Started capture for 100 packets or 30 seconds, putting result in "},
        PcapCase{"ValueInTheSameWord", "pcap start -t15", lines({"-X", "-v", "-G", "15", "-W", "1"}),
                 "Started capture for 15 seconds"},
        PcapCase{"TrailingLettersPassTheCheck", "pcap start -c 10x", lines({"-X", "-v", "-c", "10x"}),
                 "Started capture for 10x packets"},
        PcapCase{"ValueNotANumber", "pcap start -c x", "", "Invalid value \"x\" for -c\n"},
        PcapCase{"ValueBeyond32Bits", "pcap start -t 2147483648", "", "Invalid value \"2147483648\" for -t\n"},
        PcapCase{"OptionAsValue", "pcap start -c -w", "", "Invalid value \"-w\" for -c\n"},
        PcapCase{"MissingValue", "pcap start -t", "", "Missing argument for -t\n"},
        PcapCase{"UnknownOption", "pcap start -w /etc/x", "", "Invalid argument -w\n"},
        PcapCase{"WordAfterTheOptions", "pcap start -c 5 now", "", "Unexpected argument found: now\n"},
        PcapCase{"SevenWords", "pcap start -c 1 -t 2 x", "",
                 "Too many args for pcap. Usage: pcap start [-c num_packets] [-t num_seconds]\n"}),
    [](const ::testing::TestParamInfo<PcapCase>& info) { return std::string(info.param.name); });

TEST_F(ShellCapture, TheInterfaceSettingNamesTcpdumpsInterface) {
    setRegistryString("Shell.pcap-interface", "lo");
    const ProgramRun run = cmd("pcap start -c 3", fakePath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(argsOf("tcpdump").find(lines({"-X", "-v", "-c", "3", "-i", "lo", "-w"})), 0u) << argsOf("tcpdump");
}

TEST_F(ShellCapture, CleanRemovesOnlyCaptureFiles) {
    writeLog("pcap-20260101T000000.pcap", "x");
    writeLog("pcap-20260101T000001.pcap", "");
    writeLog("Agent.log", "keep");
    writeLog("notes.pcap.txt", "keep");
    const ProgramRun run = cmd("pcap clean now", fakePath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Ignoring other args\n"), std::string::npos);
    EXPECT_NE(run.err.find("removing pcap-20260101T000000.pcap\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Clean complete\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_logDir + "/pcap-20260101T000000.pcap"));
    EXPECT_FALSE(std::filesystem::exists(m_logDir + "/pcap-20260101T000001.pcap"));
    EXPECT_TRUE(std::filesystem::exists(m_logDir + "/Agent.log"));
    EXPECT_TRUE(std::filesystem::exists(m_logDir + "/notes.pcap.txt"));
}

struct NetstatCase {
    const char* name;
    std::string command;
    std::string arguments;  // "" when refused
    std::string printed;
};

class NetstatArguments : public ShellCapture, public ::testing::WithParamInterface<NetstatCase> {};

TEST_P(NetstatArguments, AreHandedToNetstatOrRefused) {
    const NetstatCase& c = GetParam();
    const ProgramRun run = cmd(c.command, fakePath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.printed), std::string::npos) << c.printed << "\n--- in ---\n" << run.err;
    if (c.arguments.empty()) {
        EXPECT_FALSE(ran("netstat"));
    } else {
        EXPECT_EQ(argsOf("netstat"), c.arguments);
        // The program writes to the shell's own console.
        EXPECT_NE(run.out.find("netstat-ran\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NetstatArguments,
    ::testing::Values(
        NetstatCase{"Alone", "netstat", lines({"-v"}),
                    "No arguments entered... running netstat with default verbose mode.\n"},
        NetstatCase{"EveryOption", "netstat -a -A inet -e -n", lines({"-v", "-a", "-A", "inet", "-e", "-n"}),
                    "Finished running netstat.\n"},
        NetstatCase{"Cluster", "netstat -an", lines({"-v", "-a", "-n"}), "Finished running netstat.\n"},
        NetstatCase{"Repeated", "netstat -n -n", lines({"-v", "-n", "-n"}), "Finished running netstat.\n"},
        NetstatCase{"MissingProtocol", "netstat -A", "", "Missing argument for -A\n"},
        NetstatCase{"UnknownOption", "netstat -p", "", "Invalid argument -p\n"},
        NetstatCase{"StrayWordAnywhere", "netstat foo -a", "", "Unexpected argument found: foo\n"},
        NetstatCase{"EightWords", "netstat -a -n -e -a -n -e -a", "",
                    "Too many args for netstat. Usage: netstat [-a] [-A <protocol_type>] [-e] [-n]\n"}),
    [](const ::testing::TestParamInfo<NetstatCase>& info) { return std::string(info.param.name); });

TEST_F(ShellCapture, RealNetstatListsTheTestsListener) {
    // A listener of the test's own, on a port the kernel chose.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const ProgramRun run = cmd("netstat -a -n -A inet");
    ::close(listener);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("127.0.0.1:" + port), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Finished running netstat.\n"), std::string::npos);
}

// Real tcpdump as root, bounded by a packet count, on the loopback interface
// while the test sends datagrams to 127.0.0.1 until the capture has ended.
TEST_F(ShellCapture, RealTcpdumpCapturesLoopbackTraffic) {
    if (::geteuid() != 0) GTEST_SKIP() << "tcpdump needs root (CAP_NET_RAW) here";
    if (!std::filesystem::exists("/usr/bin/tcpdump") && !std::filesystem::exists("/usr/sbin/tcpdump")) {
        GTEST_SKIP() << "tcpdump is not installed (scripts/install-deps.sh installs it)";
    }
    setRegistryString("Shell.pcap-interface", "lo");
    std::atomic<bool> done{false};
    std::thread traffic([&done] {
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(9);  // discard; nothing needs to listen
        while (!done) {
            ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);  // pacing of the traffic source, not a wait for an event
        }
        ::close(sender);
    });
    const ProgramRun run = cmd("pcap start -c 5 -t 30");
    done = true;
    traffic.join();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t at = run.err.find("putting result in ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string path = run.err.substr(at + 18, run.err.find('\n', at) - at - 18);
    const std::string capture = readText(path);
    ASSERT_GE(capture.size(), 24u) << path;
    const uint32_t magic = *reinterpret_cast<const uint32_t*>(capture.data());
    EXPECT_TRUE(magic == 0xa1b2c3d4u || magic == 0xd4c3b2a1u) << std::hex << magic;
}

}  // namespace
}  // namespace shelltest
