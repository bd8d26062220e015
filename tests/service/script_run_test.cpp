// Recovery scripts run with one limit for the whole run: their output is
// read, bounded, and the script ends at its limit whether or not it still
// holds its output open.

#include "TempFolder.h"
#include "service/ScriptRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct ScriptCase {
    const char* name;
    const char* script;
    int64_t timeoutMs;
    std::size_t maxOutput;
    bool timedOut;
    int exitStatus;
    const char* output;
    bool truncated;
};

class ScriptRunTest : public ::testing::TestWithParam<ScriptCase> {
protected:
    TempFolder m_folder{"kesto-script-run"};
};

TEST_P(ScriptRunTest, EndsWithinItsLimit) {
    const ScriptCase& c = GetParam();
    std::ofstream(m_folder.file("recover.sh")) << c.script;
    const auto started = std::chrono::steady_clock::now();
    const ScriptRunResult run = runShellScript(m_folder.path().string(), "recover.sh", c.timeoutMs, c.maxOutput);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.timedOut, c.timedOut);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.truncated, c.truncated);
    // Every script here would run a minute past its limit if left alone.
    EXPECT_LT(took, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptRunTest,
    ::testing::Values(
        ScriptCase{"OutputAndErrorsJoined", "echo out; echo err >&2; exit 3", 10000, 100, false, 3, "out\nerr\n",
                   false},
        ScriptCase{"OutputCutAtItsCap", "echo 0123456789", 10000, 4, false, 0, "0123", true},
        ScriptCase{"SilentScriptKilledAtItsLimit", "sleep 60", 300, 100, true, -1, "", false},
        ScriptCase{"ScriptThatClosedItsOutputKilledAtItsLimit", "echo bye; exec >/dev/null 2>&1; exec sleep 60",
                   300, 100, true, -1, "bye\n", false},
        ScriptCase{"BackgroundChildHoldingTheOutputKilledWithIt", "sleep 60 & echo left", 300, 100, true, -1,
                   "left\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptRun, ANameThatLeavesItsFolderIsRefused) {
    const ScriptRunResult run = runShellScript("/tmp", "../etc/x.sh", 1000, 10);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.error.find("not a plain file name"), std::string::npos);
}

TEST(ScriptRun, AProgramThatCannotStartSaysWhy) {
    const ScriptRunResult run = runProgram("/nonexistent/prog", {"prog"}, "", 1000, 10);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.error.find("cannot start /nonexistent/prog"), std::string::npos) << run.error;
}

}  // namespace
