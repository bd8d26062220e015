// The shell's service and SNMP requests through the built program against
// real peers on loopback: a Poco HTTP server, ICMP to 127.0.0.1 (root),
// listeners of the test's own, a loopback scan, and a private snmpd with a
// v2c community and v3 users.

#include "shell/ShellProgram.h"

#include "LoopbackListener.h"
#include "agentlib/shell/PingActor.h"
#include "proxy/HttpTestPeers.h"
#include "snmp/SnmpdPeer.h"

namespace shelltest {
namespace {

// Each refused command line prints exactly its message and the next line runs.
TEST_F(ShellProgramTest, RequestArgumentsAreCheckedWithTheirMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http", "must specify a url"},
        {"httpPost http://127.0.0.1:1/", "must specify a url and postData"},
        {"ping", "must specify an IP address"},
        {"ping -c", "must specify count for -c"},
        {"ping -c x 127.0.0.1", "invalid count for -c"},
        {"ping -c 2", "must specify an IP address"},
        {"ping 127.0.0.1 localhost", "invalid IP address"},
        {"ping ::1", "invalid IP address"},
        {"scan 127.0.0.0", "must specify an IP address and subnet mask"},
        {"scan 127.0.0.0 abc", "invalid subnet mask"},
        {"scan 127.0.0.0 15", "subnet mask must be <= 16"},
        {"scan 127.0.0.0 33", "subnet mask must be <= 32"},
        {"scan host.example 24", "invalid IP address"},
        {"portOpen 127.0.0.1", "must specify an IP address and port"},
        {"portOpen 127.0.0.1 x", "invalid port"},
        {"portOpen 127.0.0.1 70000", "port must be <= 65535"},
        {"portOpen 127.0.0.1:0 22", "port must be > 0"},
        {"portOpen 127.0.0.1:65536 22", "port must be <= 65535"},
        {"portOpen 127.0.0.1:ab 22", "invalid port"},
        {"portScan 127.0.0.1", "must specify an IP address and at least one port"},
        {"portScan 127.0.0.1 22 abc", "invalid port"},
        {"portScan 127.0.0.1 22 65536", "port must be <= 65535"},
        {"smbScan", "must specify an IP address"},
        {"smbScan server", "invalid IP address"},
        {"ssh 127.0.0.1 user ****", "must specify an IP address, user, password, and command"},
        {"ssh name user **** uptime", "invalid IP address"},
        {"snmpget", "Must specify address"},
        {"snmpget -ascii", "Must specify address"},
        {"snmpget -v", "Must specify vlan id"},
        {"snmpget -v x 127.0.0.1", "Invalid vlan id"},
        {"snmpgetnext -ascii -v 5", "Must specify address"},
        {"snmpgetbulk localhost", "invalid IP address"},
        {"snmpwalk 127.0.0.1:0", "port must be > 0"},
        {"snmpsettings foo", "unknown argument 'foo'"},
        {"snmpsettings maxreps", "must specify max repetition setting"},
        {"snmpsettings maxreps x", "invalid max repetition"},
        {"snmpcred community **** user bob", "cannot specify user for snmp v1/2c"},
        {"snmpcred user bob community ****", "cannot specify community string for snmp v3"},
        {"snmpcred user bob version v1", "cannot specify version for snmp v3"},
        {"snmpcred community", "must specify community string"},
        {"snmpcred version", "must specify version"},
        {"snmpcred user", "must specify user"},
        {"snmpcred version v1 auth sha ****", "cannot specify auth for snmp v1/2c"},
        {"snmpcred version v1 priv aes ****", "cannot specify priv for snmp v1/2c"},
        {"snmpcred user bob auth sha", "must specify auth method, passphrase"},
        {"snmpcred user bob priv aes", "must specify priv method, passphrase"},
        {"snmpcred user bob auth SHA ****",
         "unknown auth type 'SHA' (possibilities are md5, sha, sha224, sha256, sha384, sha512)"},
        {"snmpcred user bob priv 3des ****", "unknown priv type '3des' (possibilities are des, aes, aes128, aes192, "
                                           "aes256, desede, aes192w3des, aes256w3des)"},
        {"snmpcred fast", "unknown argument 'fast'"},
    };
    std::string text;
    for (const auto& [line, message] : cases) text += line + ";";
    // Words the echo masks are typed as any other word.
    std::string typed = text;
    for (std::size_t at = typed.find("****"); at != std::string::npos; at = typed.find("****")) {
        typed.replace(at, 4, "secret");
    }
    const ProgramRun run = cmd(typed + "ping -c 0 127.0.0.1;help");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [line, message] : cases) {
        EXPECT_NE(run.err.find("kesto> " + line + "\n" + message + "\nkesto> "), std::string::npos)
            << line << "\n--- in ---\n" << run.err;
    }
    // A ping of no rounds prints nothing and completes.
    EXPECT_NE(run.err.find("kesto> ping -c 0 127.0.0.1\nkesto> help\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
    EXPECT_NE(run.out.find("Available commands:"), std::string::npos);
}

TEST_F(ShellProgramTest, OidsThatDoNotParseAreNamedOnStandardOutput) {
    const ProgramRun run = cmd("snmpget 127.0.0.1 1.3.x;snmpwalk 127.0.0.1 1.3 1.4;help");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("invalid oid component 'x'\nMust specify only one oid\nAvailable commands:"), 0u) << run.out;
}

TEST_F(ShellProgramTest, SnmpSettingsAndCredentialsArePrintedWithSecretsRedacted) {
    const ProgramRun run =
        cmd("snmpsettings maxreps 10;snmpcred;snmpcred user bob auth sha apass1 priv aes ppass1;"
            "snmpcred version v3;snmpcred community c0mmunity version v1");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kesto> snmpsettings maxreps 10\nmaxRepetitions: 10\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kesto> snmpcred\ncommunity {\n  community_string: \"<redacted>\"\n  version: "
                           "SNMP_VER_2C\n  indexing: false\n}\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("user {\n  security_name: \"bob\"\n  auth_protocol: SNMP_AUTH_SHA\n  auth_passphrase: "
                           "\"<redacted>\"\n  privacy_protocol: SNMP_PRIVACY_AES\n  privacy_passphrase: "
                           "\"<redacted>\"\n}\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("unknown version 'v3' (possibilities are v1, v2c)\ncommunity {\n  community_string: "
                           "\"<redacted>\"\n  version: SNMP_VER_2C\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("version: SNMP_VER_1\n"), std::string::npos) << run.err;
    for (const char* secret : {"apass1", "ppass1", "c0mmunity"}) {
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }
}

// Answers in sentences: the status with its reason, the size and type of the
// body and the body where it is text; a failure says what failed where, and
// -cmd's status says it failed.
TEST_F(ShellProgramTest, HttpAndHttpPostPrintTheServersAnswer) {
    PocoTestServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ProgramRun run = cmd("http " + base + "/hello;httpPost " + base + "/echo a b");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t get = run.err.find("kesto> http " + base + "/hello\nHTTP 200 OK: 5 bytes of ");
    ASSERT_NE(get, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nhello\n", get), std::string::npos) << run.err;
    const std::size_t post = run.err.find("kesto> httpPost " + base + "/echo a b\n");
    ASSERT_NE(post, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nHTTP 200 OK: 9 bytes of text/plain\n", post), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nPOST a b \n", post), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("v1 {"), std::string::npos) << "no message dump\n" << run.err;
    // Port 1: nothing listens there on loopback.
    run = cmd("http http://127.0.0.1:1/;help");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("kesto> http http://127.0.0.1:1/\nhttp request to http://127.0.0.1:1/ failed: "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\nkesto> help\n"), std::string::npos) << run.err;
}

TEST_F(ShellProgramTest, PortProbesAndALoopbackScanReportWhatListens) {
    Poco::Net::ServerSocket listener = loopbackListener(Poco::Net::ServerSocket());
    const std::string port = std::to_string(listener.address().port());
    // Port 1 (tcpmux): nothing listens there on loopback, and no other test
    // can take it, as it could an ephemeral port just closed.
    const std::string closedPort = "1";
    const ProgramRun run = cmd("portOpen 127.0.0.1 " + port + ";portOpen 127.0.0.1:" + port + " " + closedPort +
                               ";portScan 127.0.0.1 " + closedPort + " " + port + " " + port +
                               ";portScan 127.0.0.1 " + closedPort + ";scan 127.0.0.0 30");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& text : {"\n127.0.0.1:" + port + " port is open\n",
                                    "\n127.0.0.1:" + closedPort + " port is not open\n",
                                    "\nOpen ports: " + port + " " + port + "\n", std::string("\nNo ports found to be open\n"),
                                    std::string("\nScan result for 127.0.0.0/30\n127.0.0.1\n127.0.0.2\nkesto> exit")}) {
        EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n--- in ---\n" << run.err;
    }
}

TEST_F(ShellProgramTest, PingRunsItsRoundsAgainstLoopback) {
    if (::geteuid() != 0) GTEST_SKIP() << "ICMP needs root (CAP_NET_RAW) here";
    const ProgramRun run = cmd("ping -c 3 127.0.0.1 127.0.0.2;help");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t start = run.err.find("kesto> ping -c 3 127.0.0.1 127.0.0.2\n");
    const std::size_t end = run.err.find("kesto> help\n");
    ASSERT_NE(start, std::string::npos) << run.err;
    ASSERT_NE(end, std::string::npos) << run.err;
    const std::string rounds = run.err.substr(start, end - start);
    // Two lines a round: the first with the round's time, the second with a tab.
    EXPECT_EQ(countOf(rounds, "ms\t127.0.0.1 responded to ping ["), 3u) << rounds;
    EXPECT_EQ(countOf(rounds, "\n\t127.0.0.2 responded to ping ["), 3u) << rounds;
    EXPECT_NE(rounds.find("ms\t127.0.0.1 responded to ping [0 (Echo Reply), 0]\n"), std::string::npos) << rounds;
}

NmapPingResult pingResult(NmapPingResult::StatusType status, std::optional<int> type, std::optional<int> code,
                          std::optional<int> failure = std::nullopt) {
    NmapPingResult result;
    result.mutable_address()->set_addr(std::string("\x0a\x00\x00\x01", 4));
    result.set_status(status);
    if (type) result.set_icmp_type(*type);
    if (code) result.set_icmp_code(*code);
    if (failure) result.set_failure(*failure);
    return result;
}

TEST(PingActorLines, NameTheIcmpTypeAndCodeWhereTheTablesHaveThem) {
    const std::vector<std::pair<NmapPingResult, std::string>> cases = {
        {pingResult(NmapPingResult::ONLINE, 0, 0), "\t10.0.0.1 responded to ping [0 (Echo Reply), 0]"},
        {pingResult(NmapPingResult::ONLINE, 1, 0), "\t10.0.0.1 responded to ping [1, 0]"},
        {pingResult(NmapPingResult::OFFLINE, 9, 16),
         "\t10.0.0.1 did not respond to ping [9 (Router Advertisement), 16 (Does not route common traffic)]"},
        {pingResult(NmapPingResult::OFFLINE, 3, 1),
         "\t10.0.0.1 did not respond to ping [3 (Destination Unreachable), 1 (Host Unreachable)]"},
        {pingResult(NmapPingResult::OFFLINE, 3, 99), "\t10.0.0.1 did not respond to ping [3 (Destination Unreachable), 99]"},
        {pingResult(NmapPingResult::ONLINE, 43, 4),
         "\t10.0.0.1 responded to ping [43 (Extended Echo Reply), 4 (Multiple Interfaces Satisfy Query)]"},
        {pingResult(NmapPingResult::ONLINE, 41, std::nullopt), "\t10.0.0.1 responded to ping [41]"},
        {pingResult(NmapPingResult::OFFLINE, std::nullopt, 3), "\t10.0.0.1 did not respond to ping"},
        {pingResult(NmapPingResult::FAILED, 0, 0, 11), "\t10.0.0.1 ping attempt failed (code 11)"},
        {pingResult(NmapPingResult::FAILED, std::nullopt, std::nullopt), "\t10.0.0.1 ping attempt failed"},
    };
    for (const auto& [result, line] : cases) EXPECT_EQ(PingActor::resultText(result), line);
}

class ShellSnmp : public ShellProgramTest {
protected:
    void SetUp() override {
        ShellProgramTest::SetUp();
        // A request snmpd leaves unanswered ends after one short wait.
        setRegistryString("SnmpService.request-timeout", "1000");
        setRegistryString("SnmpService.request-retries", "0");
        m_snmpd.start();
        m_target = "127.0.0.1:" + std::to_string(m_snmpd.port());
    }
    SnmpdPeer m_snmpd{1};
    std::string m_target;
};

TEST_F(ShellSnmp, RequestsAndWalksPrintSnmpdsAnswersOverV2cAndV3) {
    const ProgramRun run = cmd("snmpget -ascii " + m_target + ";snmpget " + m_target + " 1.3.6.1.2.1.1.5.0;" +
                               "snmpgetnext -ascii " + m_target + ";snmpgetbulk -ascii " + m_target +
                               ";snmpwalk -ascii " + m_target + ";snmpcred community wrong;snmpget " + m_target +
                               ";snmpcred user shaaes auth sha authpass123 priv aes privpass123;snmpget -ascii " +
                               m_target + " 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0");
    // The wrong community's request got no answer: the status says so.
    ASSERT_EQ(run.status, 1) << run.err;
    const auto section = [&run](const std::string& command) {
        const std::size_t at = run.err.find("kesto> " + command + "\n");
        if (at == std::string::npos) return std::string();
        const std::size_t end = run.err.find("kesto> ", at + 7);
        return run.err.substr(at, end - at);
    };
    const std::string get = section("snmpget -ascii " + m_target);
    EXPECT_NE(get.find("\n[1.3.6.1.2.1.1.1.0]: "), std::string::npos) << get;
    EXPECT_EQ(get.find("string("), std::string::npos) << "plain values with -ascii";
    // Without -ascii the type shows, and a name that is text reads as text.
    const std::string typed = section("snmpget " + m_target + " 1.3.6.1.2.1.1.5.0");
    EXPECT_NE(typed.find("\n[1.3.6.1.2.1.1.5.0]: snmpString(\""), std::string::npos) << typed;
    // The plain form of -ascii was for that one request only.
    EXPECT_EQ(typed.find("\n[1.3.6.1.2.1.1.5.0]: snmpString(\"\")"), std::string::npos) << typed;
    EXPECT_NE(section("snmpgetnext -ascii " + m_target).find("\n[1.3.6.1.2.1.1.1.0]: "), std::string::npos);
    const std::string bulk = section("snmpgetbulk -ascii " + m_target);
    EXPECT_NE(bulk.find("\n[1.3.6.1.2.1.1.1.0]: "), std::string::npos) << bulk;
    EXPECT_NE(bulk.find("\n[1.3.6.1.2.1.1.2.0]: "), std::string::npos) << "two repetitions" << bulk;
    const std::string walk = section("snmpwalk -ascii " + m_target);
    for (const char* oid : {"[1.3.6.1.2.1.1.1.0]", "[1.3.6.1.2.1.1.3.0]", "[1.3.6.1.2.1.1.5.0]"}) {
        EXPECT_NE(walk.find(oid), std::string::npos) << oid << walk;
    }
    EXPECT_EQ(walk.find("[1.3.6.1.2.1.2."), std::string::npos) << "only the subtree";
    // A wrong community is never answered: which target, after how long.
    EXPECT_NE(section("snmpget " + m_target).find("snmp request to " + m_target + " returned no result after "),
              std::string::npos)
        << run.err;
    const std::string v3 = section("snmpget -ascii " + m_target + " 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0");
    EXPECT_NE(v3.find("\n[1.3.6.1.2.1.1.1.0]: "), std::string::npos) << v3;
    EXPECT_NE(v3.find("\n[1.3.6.1.2.1.1.5.0]: "), std::string::npos) << v3;
}

// In -cmd mode a command whose answer never comes is given up after the
// shell's time limit and the next command runs (the simulated mode's SNMP
// worker is a placeholder that never answers).
TEST_F(ShellProgramTest, ACommandWithoutAnswerTimesOutInCommandMode) {
    setRegistryString("com.kesto.agent.behavior", "simulated");
    setRegistryString("Shell.cmd-timeout-ms", "300");
    const ProgramRun run = cmd("snmpget 127.0.0.1;help");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("kesto> snmpget 127.0.0.1\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("command timed out: no answer within 0.3 s\nkesto> help\n"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Available commands:"), std::string::npos);
}

}  // namespace
}  // namespace shelltest
