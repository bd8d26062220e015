#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "service/AgentRegistry.h"
#include "service/CommandLineOptions.h"
#include "service/ConsoleInput.h"
#include "service/UsageText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const char* modeName(CommandMode mode) {
    switch (mode) {
    case CommandMode::None: return "none";
    case CommandMode::Install: return "install";
    case CommandMode::Refresh: return "refresh";
    case CommandMode::Start: return "start";
    case CommandMode::Remove: return "remove";
    case CommandMode::Reset: return "reset";
    case CommandMode::Agent: return "agent";
    case CommandMode::Shell: return "shell";
    case CommandMode::Cmd: return "cmd";
    case CommandMode::Console: return "console";
    case CommandMode::SettingsOnly: return "settings";
    }
    return "?";
}

// Parses in a child (refusals end the process) and prints what was gathered.
ChildResult parseInChild(const std::vector<std::string>& args, const std::string& input = "") {
    return runInChild(
        [&args] {
            const CommandLineOptions options = parseCommandLine(args);
            std::printf("mode=%s erase=%d removeproxy=%d noprompt=%d", modeName(options.mode),
                        options.eraseBeforeInstall, options.removeProxy, noPrompt());
            auto show = [](const char* name, const std::optional<std::string>& value) {
                if (value) std::printf(" %s=%s", name, value->c_str());
            };
            show("proxy", options.proxyType);
            show("host", options.proxyHost);
            show("port", options.proxyPort);
            show("proxyuser", options.proxyUser);
            show("proxypass", options.proxyPass);
            show("tenant", options.tenant);
            show("secret", options.secret);
            show("user", options.email);
            show("password", options.apiKey);
            show("dir", options.installDir);
            show("logdir", options.logDir);
            show("debug", options.debug);
            show("cmd", options.command);
            std::printf("\n");
            return 0;
        },
        input);
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;  // exact; "<usage>" stands for the usage text
};

std::string expand(std::string text) {
    const auto at = text.find("<usage>");
    if (at != std::string::npos) text.replace(at, 7, usageText());
    return text;
}

class ParseTable : public testing::TestWithParam<ParseCase> {
protected:
    TestRegistryRoot m_root;
};

TEST_P(ParseTable, GathersOrRefuses) {
    const ParseCase& c = GetParam();
    const ChildResult result = parseInChild(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, expand(c.output));
}

const std::string kBadModes = "Only one of install, remove, run can be specified<usage>";

INSTANTIATE_TEST_SUITE_P(
    Options, ParseTable,
    testing::Values(
        ParseCase{"Nothing", {}, 0, "mode=none erase=0 removeproxy=0 noprompt=0\n"},
        ParseCase{"Help", {"-help"}, 0, "<usage>"},
        ParseCase{"HelpEndsParsingAtOnce", {"-HELP", "-bogus"}, 0, "<usage>"},
        ParseCase{"SlashAndCaseAreOneOption", {"/INSTALL"}, 0, "mode=install erase=1 removeproxy=0 noprompt=0\n"},
        ParseCase{"WordWithoutDash", {"install"}, 1, "Unknown argument: install\n<usage>"},
        ParseCase{"UnknownOption", {"-frobnicate"}, 1, "Unknown argument: -frobnicate\n<usage>"},
        ParseCase{"TwoModes", {"-install", "-remove"}, 1, kBadModes},
        ParseCase{"StopIsRemove", {"-stop"}, 0, "mode=remove erase=0 removeproxy=0 noprompt=0\n"},
        ParseCase{"ConsoleReplacesAnEarlierMode", {"-install", "-console"}, 0,
                  "mode=console erase=1 removeproxy=0 noprompt=0\n"},
        ParseCase{"NoModeAfterConsole", {"-console", "-install"}, 1, kBadModes},
        ParseCase{"RefreshKeepsTheConfiguration", {"-refresh"}, 0, "mode=refresh erase=0 removeproxy=0 noprompt=0\n"},
        ParseCase{"MissingValue", {"-tenant"}, 1, "No argument specified for -tenant\n<usage>"},
        ParseCase{"MissingProxyPass", {"-proxy", "basic", "-proxypass"}, 1,
                  "No argument specified for -proxypass\n<usage>"},
        ParseCase{"CmdValueTestedBeforeTheMode", {"-install", "-cmd"}, 1, "No argument specified for -cmd\n<usage>"},
        ParseCase{"CmdIsAMode", {"-install", "-cmd", "help"}, 1, kBadModes},
        ParseCase{"CmdText", {"-cmd", "snmp get; quit"}, 0,
                  "mode=cmd erase=0 removeproxy=0 noprompt=0 cmd=snmp get; quit\n"},
        ParseCase{"LaterValueWins", {"-dir", "/a", "-DIR", "/b", "-logdir", "/l"}, 0,
                  "mode=none erase=0 removeproxy=0 noprompt=0 dir=/b logdir=/l\n"},
        ParseCase{"ValueOptionsSetNoMode",
                  {"-user", "u@x", "-password", "k", "-proxy", "none", "-host", "h", "-port", "8080", "-noprompt"}, 0,
                  "mode=none erase=0 removeproxy=0 noprompt=1 proxy=none host=h port=8080 user=u@x password=k\n"},
        ParseCase{"RemoveProxyFlag", {"-removeproxy", "-debug", "ON"}, 0,
                  "mode=none erase=0 removeproxy=1 noprompt=0 debug=ON\n"},
        ParseCase{"SetNeedsTwo", {"-set", "x"}, 1, "-set requires two arguments\n<usage>"},
        ParseCase{"SetAlone", {"-set"}, 1, "-set requires two arguments\n<usage>"},
        ParseCase{"SetThenMode", {"-set", "x", "5", "-install"}, 1, kBadModes},
        ParseCase{"ModeThenSet", {"-refresh", "-set", "x", "5"}, 0, "mode=refresh erase=0 removeproxy=0 noprompt=0\n"},
        ParseCase{"TestTenant", {"-test"}, 0,
                  "mode=none erase=0 removeproxy=0 noprompt=0 tenant=http://tenant.kesto.test:9000 "
                  "secret=plain_value4\n"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(CommandLineSet, WritesNumbersAsDwordsAndTheRestAsText) {
    TestRegistryRoot root;
    const ChildResult result =
        parseInChild({"-set", "a", "5", "-set", "b", "5abc", "-set", "c", "abc", "-set", "d", " -7", "-set", "e",
                      "99999999999"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(getRegistryDword("a"), 5);
    EXPECT_EQ(getRegistryDword("b"), 5);
    EXPECT_EQ(getRegistryString("c"), "abc");
    EXPECT_EQ(getRegistryDword("d"), -7);
    EXPECT_EQ(getRegistryString("e"), "99999999999");  // outside 32 bits: kept as text
}

// -help names every option the line accepts.
TEST(CommandLineUsage, NamesEveryOption) {
    const std::string usage = usageText();
    for (const std::string& name : commandLineOptionNames()) {
        EXPECT_NE(usage.find("\n -" + name + " "), std::string::npos) << "-" << name << " is not in -help";
    }
}

TEST(CommandLineSet, HappensBeforeALaterRefusal) {
    TestRegistryRoot root;
    const ChildResult result = parseInChild({"-set", "x", "5", "-install"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(getRegistryDword("x"), 5);
}

TEST(CommandLineTenant, RepointingWithoutAnyoneToAskTakesTheDefault) {
    TestRegistryRoot root;
    setRegistryString("tenant-url", "https://old.kesto.cloud");
    const ChildResult result = parseInChild({"-noprompt", "-tenant", "new"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("\nWarning! Re-pointing a collector to a different tenant will require a\n"),
              std::string::npos);
    EXPECT_NE(result.output.find("Applying configuration...\nmode=none"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("tenant=new"), std::string::npos);
}

TEST(CommandLineTenant, AnotherTenantAsksOnceTheLineIsRead) {
    TestRegistryRoot root;
    setRegistryString("tenant-url", "https://old.kesto.cloud");
    PtyChild child([] {
        parseCommandLine({"-tenant", "new"});
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("Continue configuration changes (y/n) [default: n]? "));
    child.send("n\n");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(child.output().find("Canceled: configuration will remain the same\r\n"), std::string::npos)
        << child.output();
}

// The question is about re-pointing: the same tenant (in any spelling that
// makes the same URL) asks nothing, and -noprompt anywhere on the line
// answers it.
TEST(CommandLineTenant, TheSameTenantOrNopromptAsksNothing) {
    TestRegistryRoot root;
    setRegistryString("tenant-url", "https://old.kesto.cloud");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-tenant", "OLD"}, {"-tenant", "https://old.kesto.cloud/"},
          {"-tenant", "new", "-noprompt"}}) {
        const ChildResult result = parseInChild(args);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output.find("Continue configuration changes"), std::string::npos) << result.output;
    }
}

TEST(CommandLineSecrets, ValuesOfSecretOptionsAreOverwrittenInTheArgumentStrings) {
    std::vector<std::string> texts = {"KestoService", "-cmd",  "-secret", "-secret", "s3cr3t", "-proxypass", "pp",
                                      "-password",    "-",     "-set",    "-secret", "v",      "-tenant",    "acme"};
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    hideSecretArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[2], "-secret");  // the command text of -cmd
    EXPECT_STREQ(argv[4], "xxxxxx");
    EXPECT_STREQ(argv[6], "xx");
    EXPECT_STREQ(argv[8], "-");        // asks at a masked prompt instead
    EXPECT_STREQ(argv[10], "-secret"); // -set's value name
    EXPECT_STREQ(argv[11], "v");
    EXPECT_STREQ(argv[13], "acme");
}

}  // namespace
