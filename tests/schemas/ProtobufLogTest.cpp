#include "agentlib/schemas/ProtobufLog.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/v2/http.pb.h"
#include "CapturingLogger.h"

namespace {

// Field 1 (url, a proto3 string) holding bytes that are not UTF-8: the
// library refuses the message and says why through its own log.
std::string requestWithBadUrl() {
    return std::string("\x0a\x02\xff\xfe", 4);
}

TEST(ProtobufLogTest, LibraryMessagesReachTheLogAtDebugAndNotStandardError) {
    ScopedCapturingLogger capture;
    setLogLevel(7);
    routeProtobufLogging();
    testing::internal::CaptureStderr();
    agent::v2::HttpRequest request;
    bool parsed = request.ParseFromString(requestWithBadUrl());
    std::string stderrText = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(parsed);
    EXPECT_EQ(stderrText, "");
    auto lines = capture->entries();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, 7);
    EXPECT_NE(lines[0].text.find("protobuf: "), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("UTF-8"), std::string::npos) << lines[0].text;
}

TEST(ProtobufLogTest, BelowDebugTheLibrarySaysNothingAnywhere) {
    ScopedCapturingLogger capture;
    setLogLevel(6);
    routeProtobufLogging();
    testing::internal::CaptureStderr();
    agent::v2::HttpRequest request;
    EXPECT_FALSE(request.ParseFromString(requestWithBadUrl()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(capture->lines().empty());
}

TEST(ProtobufLogTest, AFloodOfLibraryMessagesIsCutToAFewLines) {
    ScopedCapturingLogger capture;
    setLogLevel(7);
    routeProtobufLogging();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5000; ++i) {
        GOOGLE_LOG(ERROR) << "flood " << i;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    size_t logged = capture->countContaining("flood ");
    EXPECT_GE(logged, 1u);
    // At most two windows' worth, wherever the loop fell against them.
    EXPECT_LE(logged, 40u);
}

struct ThrottleStep {
    int64_t atMs;
    bool admitted;
    uint64_t suppressedBefore; // checked when admitted
};

struct ThrottleCase {
    const char* name;
    int perWindow;
    int64_t windowMs;
    std::vector<ThrottleStep> steps;
};

class LogThrottleTest : public testing::TestWithParam<ThrottleCase> {};

TEST_P(LogThrottleTest, AdmitsUpToTheLimitPerWindowAndCountsTheRest) {
    const ThrottleCase& c = GetParam();
    LogThrottle throttle(c.perWindow, c.windowMs);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        uint64_t suppressed = 99;
        bool admitted = throttle.admit(c.steps[i].atMs, suppressed);
        EXPECT_EQ(admitted, c.steps[i].admitted) << "step " << i;
        if (admitted) {
            EXPECT_EQ(suppressed, c.steps[i].suppressedBefore) << "step " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogThrottleTest,
    testing::Values(
        ThrottleCase{"UnderTheLimit", 3, 1000, {{0, true, 0}, {10, true, 0}, {20, true, 0}}},
        ThrottleCase{"OverTheLimitRefused", 2, 1000, {{0, true, 0}, {1, true, 0}, {2, false, 0}, {999, false, 0}}},
        ThrottleCase{"NextWindowCarriesTheCount",
                     1,
                     1000,
                     {{0, true, 0}, {5, false, 0}, {6, false, 0}, {1000, true, 2}, {1001, false, 0}, {2500, true, 1}}},
        ThrottleCase{"ClockStartingAtZeroIsAWindowToo", 1, 50, {{0, true, 0}, {49, false, 0}, {50, true, 1}}}),
    [](const testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

} // namespace
