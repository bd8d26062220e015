#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "service/AgentRegistry.h"
#include "service/CommandLine.h"
#include "service/UsageText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The whole command line in a child, without the service roles.
ChildResult commandLine(const std::vector<std::string>& args, const std::string& input = "") {
    return runInChild(
        [&args] {
            std::vector<std::string> texts = {"KestoService"};
            texts.insert(texts.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& text : texts) argv.push_back(text.data());
            argv.push_back(nullptr);
            return runCommandLine(static_cast<int>(texts.size()), argv.data(), ProcessRoles());
        },
        input);
}

struct SettingsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* output;  // exact; "<usage>" stands for the usage text
    std::vector<std::pair<const char*, const char*>> strings;  // values expected afterwards ("" = absent)
};

class CommandLineSettings : public testing::TestWithParam<SettingsCase> {
protected:
    void SetUp() override {
        setRegistryString("proxy-type", "basic");
        setRegistryString("proxy-host", "old-proxy");
        setRegistryString("tenant-secret", "old-secret");
    }
    TestRegistryRoot m_root;
    ServiceTestFolders m_services;
};

TEST_P(CommandLineSettings, AreWrittenOrRefused) {
    const SettingsCase& c = GetParam();
    const ChildResult result = commandLine(c.args);
    EXPECT_EQ(result.status, c.status);
    std::string output = c.output;
    const auto at = output.find("<usage>");
    if (at != std::string::npos) output.replace(at, 7, usageText());
    EXPECT_EQ(result.output, output);
    for (const auto& [name, value] : c.strings) EXPECT_EQ(getRegistryString(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSettings,
    testing::Values(
        SettingsCase{"DebugOff", {"-debug", "OFF"}, 0, "", {}},
        SettingsCase{"DebugUnknown", {"-debug", "yes"}, 1, "Unknown -debug argument yes<usage>", {}},
        SettingsCase{"ProxyBasicWithoutUser",
                     {"-proxy", "BASIC", "-host", "h", "-port", "8080"},
                     1,
                     "-proxyuser not specified with proxy type basic\n<usage>",
                     {{"proxy-type", "basic"}, {"proxy-host", "h"}, {"proxy-port", "8080"}}},
        SettingsCase{"ProxyWithoutPort", {"-proxy", "none", "-host", "h"}, 1,
                     "-port not specified with for configured proxy\n<usage>", {{"proxy-type", "none"}}},
        SettingsCase{"ProxyOptionsWithoutProxy", {"-host", "h"}, 1, "-proxy not specified\n<usage>",
                     {{"proxy-host", "old-proxy"}}},
        SettingsCase{"ProxyUnsupported", {"-proxy", "ntlm", "-host", "h", "-port", "1"}, 1,
                     "Unsupported authentication type defined for proxy. Supported types: none, basic.\n",
                     {{"proxy-type", "ntlm"}}},
        SettingsCase{"ProxyComplete",
                     {"-proxy", "basic", "-host", "h", "-port", "3128", "-proxyuser", "u", "-proxypass", "p"},
                     0,
                     "",
                     {{"proxy-user", "u"}, {"proxy-pass", "p"}}},
        SettingsCase{"RemoveProxy", {"-removeproxy"}, 0, "", {{"proxy-type", ""}, {"proxy-host", ""}}},
        SettingsCase{"TenantDropsTheOldSecret", {"-tenant", "Acme"}, 0, "",
                     {{"tenant-url", "https://acme.kesto.cloud"}, {"tenant-secret", ""}}},
        SettingsCase{"TenantWithSecret", {"-secret", "new", "-tenant", "acme"}, 0, "",
                     {{"tenant-url", "https://acme.kesto.cloud"}, {"tenant-secret", "new"}}},
        SettingsCase{"TenantRefused", {"-tenant", "my-tenant"}, 1,
                     "That's not a valid tenant domain URL or domain prefix. Please check your spelling.\n",
                     {{"tenant-secret", "old-secret"}}},
        // The built-in test tenant is plain http to another machine: refused
        // like any such tenant (a loopback one is taken, for tests).
        SettingsCase{"TestTenant", {"-test"}, 1,
                     "The tenant URL must start with https:// (plain http only reaches a tenant on this machine's "
                     "loopback address).\n",
                     {{"tenant-url", ""}, {"tenant-secret", "old-secret"}}},
        SettingsCase{"CleartextTenantOnLoopback", {"-tenant", "http://127.0.0.1:9000"}, 0, "",
                     {{"tenant-url", "http://127.0.0.1:9000"}}},
        SettingsCase{"SecretAskedWithoutTerminal", {"-secret", "-"}, 1,
                     "Input is required but this is not a command prompt. The installation will not proceed.\n",
                     {{"tenant-secret", "old-secret"}}},
        SettingsCase{"NoModeIsAServiceRun", {"-user", "x"}, 1, "<usage>", {}},
        SettingsCase{"StartWithoutInstall", {"-start"}, 1,
                     "The Kesto service is not currently installed. Please use -install.", {}}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(CommandLineDebug, OnIsOneOffIsZero) {
    TestRegistryRoot root;
    ASSERT_EQ(commandLine({"-debug", "ON"}).status, 0);
    EXPECT_EQ(getRegistryDword("debug"), 1);
    ASSERT_EQ(commandLine({"-debug", "off"}).status, 0);
    EXPECT_EQ(getRegistryDword("debug"), 0);
}

TEST(CommandLineFolders, AreStoredAbsolute) {
    TestRegistryRoot root;
    ASSERT_EQ(commandLine({"-dir", root.folder() + "/a/../kesto/", "-logdir", root.folder() + "/logs"}).status, 0);
    EXPECT_EQ(getRegistryString("install-dir"), root.folder() + "/kesto");
    EXPECT_EQ(getRegistryString("log-dir"), root.folder() + "/logs");
}

TEST(CommandLineSecrets, AskedForAtAMaskedPrompt) {
    TestRegistryRoot root;
    PtyChild child([] {
        char program[] = "KestoService";
        char option[] = "-secret";
        char ask[] = "-";
        char* argv[] = {program, option, ask, nullptr};
        return runCommandLine(3, argv, ProcessRoles());
    });
    ASSERT_TRUE(child.waitFor("Please enter your Kesto tenant secret: "));
    EXPECT_FALSE(child.waitForEcho(false));
    child.send("typed-secret\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output().find("typed-secret"), std::string::npos);
    EXPECT_EQ(getRegistryString("tenant-secret"), "typed-secret");
}

}  // namespace
