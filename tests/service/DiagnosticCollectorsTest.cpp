// The line lists of the diagnostic document.

#include "platform/FirewallRuleStore.h"
#include "platform/TestRegistryRoot.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "CapturingLogger.h"
#include "service/DiagnosticCollectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const LineList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list->size(); ++i) out.push_back(list->getElement<std::string>(static_cast<unsigned>(i)));
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(AppendEscapedLine, EscapesEverythingOutsidePrintableAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain text: 100% [ok] ~", "plain text: 100% [ok] ~"},
        {"a\tb\xE9", "a\\tbU+00e9"},
        {std::string("v\x0Bt"), "vU+000bt"},
        {std::string("\b\f\r\n"), "\\b\\f\\r\\n"},
        {std::string("del\x7F"), "delU+007f"},
        {std::string("cut\0after", 9), "cut"},
        {std::string("\xFF\x01"), "U+00ffU+0001"},
        {"", ""},
    };
    for (const Case& c : cases) {
        LineList list = newLineList();
        appendEscapedLine(list, c.in);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(linesOf(list)[0], c.out);
    }
}

TEST(TailFile, KeepsTheLastLinesInFileOrder) {
    TestRegistryRoot scratch;
    const std::string shortFile = scratch.folder() + "/short.log";
    const std::string longFile = scratch.folder() + "/long.log";
    writeFile(shortFile, "one\ntwo\nthree\n");
    std::string text;
    for (int i = 1; i <= 200; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(longFile, text);

    EXPECT_EQ(linesOf(tailFile(shortFile, 128)), (std::vector<std::string>{"one", "two", "three"}));
    const auto tail = linesOf(tailFile(longFile, 128));
    ASSERT_EQ(tail.size(), 128u);
    EXPECT_EQ(tail.front(), "line 73");
    EXPECT_EQ(tail.back(), "line 200");
    EXPECT_TRUE(linesOf(tailFile(scratch.folder() + "/missing.log", 128)).empty());
}

TEST(CommandOutput, LinesOfTheProgramWithoutAShell) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        LinePredicate predicate;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"CannotStart", {"/nonexistent/program", "x"}, acceptAnyLine, {"Could not read output from shown"}},
        {"LastLineWithoutLineFeedKept", {"printf", "a\\nb\\r\\nc"}, acceptAnyLine, {"shown", "a", "b", "c"}},
        {"NoOutput", {"true"}, acceptAnyLine, {"shown"}},
        {"HotfixLinesLeftOut",
         {"printf", "OS Name: Linux\\n  [01]: KB5012170\\nKB1234 short\\n"},
         isNotHotfixLine,
         {"shown", "OS Name: Linux", "KB1234 short"}},
        // Metacharacters are data: nothing runs a second command.
        {"NoShell", {"echo", "x; touch /tmp/kesto-should-not-exist"}, acceptAnyLine,
         {"shown", "x; touch /tmp/kesto-should-not-exist"}},
        {"ErrorsJoined", {"sh", "-c", "echo out; echo err >&2"}, acceptAnyLine, {"shown", "out", "err"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineList list = newLineList();
        commandOutput(list, "shown", c.argv, c.predicate);
        EXPECT_EQ(linesOf(list), c.lines);
    }
    EXPECT_FALSE(fs::exists("/tmp/kesto-should-not-exist"));
}

TEST(IsNotHotfixLine, FiveDigitsAfterKbMarkAHotfix) {
    struct Case {
        const char* line;
        bool kept;
    };
    for (const Case& c : {Case{"KB12345", false}, Case{"x KB1234567 y", false}, Case{"KB1234", true},
                          Case{"kb12345", true}, Case{"KB 12345", true}, Case{"", true}}) {
        EXPECT_EQ(isNotHotfixLine(c.line), c.kept) << c.line;
    }
}

TEST(DiskSpace, BlockDeviceMountsOnlyOddLinesSkipped) {
    TestRegistryRoot scratch;
    const std::string mounts = scratch.folder() + "/mounts";
    writeFile(mounts,
              "/dev/root / ext4 rw,relatime 0 0\n"
              "proc /proc proc rw 0 0\n"
              "tmpfs /run tmpfs rw 0 0\n"
              "garbage\n"
              "\n"
              "/dev/root / ext4 rw 0 0\n"
              "/dev/sdz9 /mnt/no\\040such\\040disk xfs rw 0 0\n"
              "/dev/sdz8 /mnt/odd\\04 vfat rw 0 0\n");
    const auto lines = linesOf(diskSpace(mounts));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "drive total free avail (megabytes)");
    EXPECT_EQ(lines[1].rfind("/ ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "/mnt/no such disk statvfs failed 2");
    EXPECT_EQ(lines[3], "/mnt/odd\\04 statvfs failed 2");
    EXPECT_EQ(linesOf(diskSpace(scratch.folder() + "/none")).size(), 1u);
}

TEST(RegistryValues, SecretsRedactedProxyCredentialsLeftOut) {
    TestRegistryRoot registry;
    setRegistryString("tenant-url", "https://abc.example.com");
    setRegistryString("tenant-secret", "s3cr3t");
    setRegistryString("proxy-user", "alice");
    setRegistryString("proxy-pass", "wonder");
    setRegistryString("proxy-", "leading part");
    setRegistryString("proxy-host", "10.0.0.1");
    setRegistryString("s3-log-secret-access-key", "AKIASECRET");
    setRegistryString("RavlinForwarder.token", "tok");
    setRegistryDword("agent-init", 4);
    RegistryKey(kAgentRegistryKey).setStringExpand("path-ex", "%HOME%/x");
    const auto lines = linesOf(registryValues());
    EXPECT_TRUE(has(lines, "tenant-url: https://abc.example.com"));
    EXPECT_TRUE(has(lines, "tenant-secret: <redacted>"));
    EXPECT_TRUE(has(lines, "s3-log-secret-access-key: <redacted>"));
    EXPECT_TRUE(has(lines, "RavlinForwarder.token: <redacted>"));
    EXPECT_TRUE(has(lines, "proxy-host: 10.0.0.1"));
    EXPECT_TRUE(has(lines, "agent-init: 4"));
    EXPECT_TRUE(has(lines, "path-ex: %HOME%/x"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(line.find("wonder"), std::string::npos);
        EXPECT_EQ(line.find("alice"), std::string::npos);
        EXPECT_EQ(line.find("AKIASECRET"), std::string::npos);
        EXPECT_EQ(line.rfind("proxy-:", 0), std::string::npos);
    }
}

TEST(PermissionSettings, OwnerGroupModeAndTrust) {
    TestRegistryRoot scratch;
    const std::string folder = scratch.folder() + "/install";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    auto lines = linesOf(permissionSettings(newLineList(), folder));
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "**** Permission Settings ****");
    EXPECT_EQ(lines[2].rfind("Owner: /", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Group: /", 0), 0u);
    EXPECT_TRUE(has(lines, "Mode: 00755"));
    EXPECT_TRUE(has(lines, "  Other: r-x"));
    EXPECT_TRUE(has(lines, "Writable by the owner alone"));
    ::chmod(folder.c_str(), 0777);
    lines = linesOf(permissionSettings(newLineList(), folder));
    EXPECT_TRUE(has(lines, "  Other: rwx"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Not trusted: ", 0) == 0; }));
    lines = linesOf(permissionSettings(newLineList(), folder + "/missing"));
    EXPECT_EQ(lines, (std::vector<std::string>{"", "**** Permission Settings ****",
                                               "Failed to read ACL entries on '" + folder + "/missing'.", ""}));
}

TEST(FirewallSettings, OnlyTheCollectorsOwnRules) {
    TestRegistryRoot scratch;
    ScopedCapturingLogger log;
    auto store = std::make_shared<FirewallRuleStore>(scratch.folder() + "/firewall");
    ASSERT_EQ(store->open(), 0);
    FirewallRule own;
    own.name = "Kesto FTP";
    own.grouping = "Kesto";
    own.protocol = 6;
    own.localPorts = "21,50100-50120";
    own.profiles = 5;
    ASSERT_EQ(store->add(own), 0);
    FirewallRule other = own;
    other.name = "Someone else";
    other.grouping = "Other";
    ASSERT_EQ(store->add(other), 0);
    setFirewallBackend(store);
    const auto lines = linesOf(firewallSettings(newLineList()));
    setFirewallBackend(nullptr);
    EXPECT_TRUE(has(lines, "Name: Kesto FTP"));
    EXPECT_TRUE(has(lines, "IP Protocol: TCP"));
    EXPECT_TRUE(has(lines, "Local Ports: 21,50100-50120"));
    EXPECT_TRUE(has(lines, "Profiles: domain public "));
    EXPECT_TRUE(has(lines, "Direction: In"));
    EXPECT_TRUE(has(lines, "Action: Allow"));
    EXPECT_TRUE(has(lines, "Enabled: True"));
    EXPECT_FALSE(has(lines, "Name: Someone else"));
}

// A host without nft is healthy: the document says the rules could not be
// listed, and no warning is logged at every machine ping.
TEST(FirewallSettings, AHostWithoutNftIsNoWarning) {
    TestRegistryRoot scratch;
    ScopedCapturingLogger log;
    setLogLevel(4);
    // An empty folder as the whole search path: no nft to be found. The
    // search path comes back however the test ends, as later tests run
    // programs in the same process.
    struct SearchPath {
        const bool had = std::getenv("PATH") != nullptr;
        const std::string saved = had ? std::getenv("PATH") : "";
        ~SearchPath() { had ? ::setenv("PATH", saved.c_str(), 1) : ::unsetenv("PATH"); }
    } restore;
    fs::create_directories(scratch.folder() + "/bin");
    ::setenv("PATH", (scratch.folder() + "/bin").c_str(), 1);
    const auto lines = linesOf(firewallSettings(newLineList()));
    bool said = false;
    for (const auto& line : lines) said = said || line.rfind("Host firewall rules: nft not available (", 0) == 0;
    EXPECT_TRUE(said);
    EXPECT_EQ(log->countContaining("host firewall"), 0u);
}

TEST(FolderListing, ExecutablesAndLinksWithTargets) {
    TestRegistryRoot scratch;
    const std::string folder = scratch.folder() + "/install";
    fs::create_directories(folder + "/KestoService-1.0");
    writeFile(folder + "/KestoService-1.0/KestoService", "binary");
    ::chmod((folder + "/KestoService-1.0/KestoService").c_str(), 0755);
    writeFile(folder + "/notes.txt", "text");
    ASSERT_EQ(::symlink("KestoService-1.0/KestoService", (folder + "/KestoAgentService").c_str()), 0);
    const auto lines = linesOf(folderListing(newLineList(), folder));
    EXPECT_EQ(lines, (std::vector<std::string>{"listing of " + folder,
                                               "link KestoAgentService -> KestoService-1.0/KestoService",
                                               "0755 6 KestoService-1.0/KestoService"}));
}

TEST(HostLookup, LoopbackNameResolves) {
    TestRegistryRoot scratch;
    writeFile(scratch.folder() + "/resolv.conf", "# comment\nnameserver 127.0.0.53\noptions edns0\n");
    const auto lines = linesOf(hostLookup(newLineList(), "localhost", scratch.folder() + "/resolv.conf"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "getaddrinfo localhost");
    EXPECT_TRUE(has(lines, "Address: 127.0.0.1") || has(lines, "Address: ::1"));
    EXPECT_EQ(lines.back(), "nameserver 127.0.0.53");
    // An empty name fails without asking any name server.
    const auto failed = linesOf(hostLookup(newLineList(), "", scratch.folder() + "/none"));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].rfind("lookup failed: ", 0), 0u);
}

}  // namespace
