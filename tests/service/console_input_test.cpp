#include "service/ChildProcess.h"

#include "service/ConsoleInput.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleInput, MaskedAnswerIsNotEchoedAndTheTerminalIsRestored) {
    PtyChild child([] {
        const std::string key = promptLine("Please enter your Kesto API key:", true);
        std::printf("[%s]\n", key.c_str());
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("Please enter your Kesto API key: "));
    // The child turns echo off right after the prompt; wait until it has.
    EXPECT_FALSE(child.waitForEcho(false));
    child.send("hunter2\n");
    ASSERT_TRUE(child.waitFor("[hunter2]"));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output().find("hunter2"), child.output().find("[hunter2]") + 1) << "typed text was echoed";
    EXPECT_NE(child.output().find("API key: \r\n[hunter2]"), std::string::npos) << child.output();
    EXPECT_TRUE(child.echoOn());
}

TEST(ConsoleInput, PlainAnswerIsEchoedAndKeepsItsText) {
    PtyChild child([] {
        const std::string answer = promptYesNo("Continue installation (y/n) [default: n]?", "y");
        std::printf("[%s]\n", answer.c_str());
        return isYes(answer) ? 0 : 3;
    });
    ASSERT_TRUE(child.waitFor("Continue installation (y/n) [default: n]? "));
    child.send("\n");
    ASSERT_TRUE(child.waitFor("[]"));
    EXPECT_EQ(child.wait(), 3);  // Enter alone is no
}

TEST(ConsoleInput, InterruptAtAMaskedPromptLeavesEchoOn) {
    PtyChild child([] {
        promptLine("Please enter the password to connect to the proxy:", true);
        return 0;
    });
    ASSERT_TRUE(child.waitFor("proxy: "));
    child.waitForEcho(false);
    child.send("\x03");  // Ctrl-C
    EXPECT_EQ(child.wait(), 128 + SIGINT);
    EXPECT_TRUE(child.echoOn());
}

struct NobodyCase {
    const char* name;
    bool noPrompt;
    bool defaultAllowed;
    int status;
    const char* output;
};

class NobodyToAsk : public testing::TestWithParam<NobodyCase> {};

TEST_P(NobodyToAsk, DefaultsOrRefuses) {
    const NobodyCase& c = GetParam();
    const ChildResult result = runInChild(
        [&c] {
            setNoPrompt(c.noPrompt);
            std::printf("%s", readConsoleLine("Question?", false, "dflt", c.defaultAllowed).c_str());
            return 0;
        },
        "typed answer\n");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NobodyToAsk,
    testing::Values(
        NobodyCase{"RedirectedInputTakesTheDefault", false, true, 0, "dflt"},
        NobodyCase{"NopromptTakesTheDefault", true, true, 0, "dflt"},
        NobodyCase{"RedirectedInputRefuses", false, false, 1,
                   "Input is required but this is not a command prompt. The installation will not proceed.\n"},
        NobodyCase{"NopromptRefuses", true, false, 1,
                   "Input is required but -noprompt was specified. The installation will not proceed.\n"}),
    [](const testing::TestParamInfo<NobodyCase>& info) { return info.param.name; });

}  // namespace
