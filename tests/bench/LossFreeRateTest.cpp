// The loss-free rate the stepped ingest benchmarks report: a step that lost
// data caps the figure, in its round and over all rounds.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../bench/support/BenchTiming.h"
#include "../../bench/support/LossFreeRate.h"

namespace {

struct Case {
    std::string name;
    // Per round: {rate, clean} in the order they ran.
    std::vector<std::vector<std::pair<int64_t, bool>>> rounds;
    std::vector<int64_t> perRound;
    int64_t inEveryRound;
    double median;
};

class LossFreeRateCases : public ::testing::TestWithParam<Case> {};

TEST_P(LossFreeRateCases, HighestStepCleanAtItAndEveryLowerStep) {
    const Case& c = GetParam();
    LossFreeRate rate;
    for (size_t round = 0; round < c.rounds.size(); ++round) {
        for (const auto& [step, clean] : c.rounds[round]) rate.add(int(round), step, clean);
    }
    for (size_t round = 0; round < c.perRound.size(); ++round) EXPECT_EQ(rate.inRound(int(round)), c.perRound[round]);
    EXPECT_EQ(rate.inEveryRound(), c.inEveryRound);
    EXPECT_DOUBLE_EQ(rate.medianOfRounds(), c.median);
}

const std::vector<std::pair<int64_t, bool>> kCleanTo50k = {{10'000, true}, {30'000, true}, {50'000, true},
                                                            {80'000, false}, {100'000, true}};

INSTANTIATE_TEST_SUITE_P(
    Steps, LossFreeRateCases,
    ::testing::Values(
        // The syslog run the summary misreported: 80k/s lost 2.96 % in one
        // round, 100k/s was clean in all; the honest figure is 50k/s.
        Case{"LossAtEightyCapsACleanHundred",
             {kCleanTo50k, {{10'000, true}, {30'000, true}, {50'000, true}, {80'000, true}, {100'000, true}}},
             {50'000, 100'000}, 50'000, 75'000},
        Case{"EveryStepClean", {{{10'000, true}, {20'000, true}}}, {20'000}, 20'000, 20'000},
        Case{"LowestStepLost", {{{10'000, false}, {20'000, true}}}, {0}, 0, 0},
        // Steps recorded out of order (the receivers alternate) still climb
        // from the lowest.
        Case{"OutOfOrder", {{{50'000, true}, {10'000, true}, {30'000, false}}}, {10'000}, 10'000, 10'000},
        Case{"OneRoundOfThreeLostLow",
             {kCleanTo50k, kCleanTo50k, {{10'000, true}, {30'000, false}}},
             {50'000, 50'000, 10'000}, 10'000, 50'000}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LossFreeRate, NothingRecordedIsZero) {
    const LossFreeRate rate;
    EXPECT_EQ(rate.inRound(0), 0);
    EXPECT_EQ(rate.inEveryRound(), 0);
    EXPECT_TRUE(std::isnan(rate.medianOfRounds()));
}

TEST(Alternated, EachSideGoesFirstInEveryOtherRound) {
    std::string order;
    for (int round = 0; round < 4; ++round) alternated(round, [&] { order += 'a'; }, [&] { order += 'b'; });
    EXPECT_EQ(order, "abbaabba");
}

}  // namespace
