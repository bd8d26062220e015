// The tests' inbox: a wait that ends in vain fails the test at the waiting
// line (it once gave an empty result that most callers never checked), and
// "nothing of this kind" is a check of its own that does not wait.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "actor/InboxActor.h"

namespace {

// The failures `run` reports, kept from failing this test.
std::vector<testing::TestPartResult> failuresOf(const std::function<void()>& run) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        run();
    }
    std::vector<testing::TestPartResult> failures;
    for (int i = 0; i < results.size(); ++i) failures.push_back(results.GetTestPartResult(i));
    return failures;
}

std::function<bool(const Message&)> valueIs(int value) {
    return [value](const Message& m) { return m.v1().internal().test().value() == value; };
}

// An inbox that gives up soon, holding the test messages of `values`.
std::shared_ptr<Inbox> holding(const std::vector<int>& values) {
    auto inbox = std::make_shared<Inbox>(std::chrono::milliseconds(20));
    for (int value : values) inbox->put(Received{testMessage(value), ActorRef()});
    return inbox;
}

void expectFailedAt(const std::vector<testing::TestPartResult>& failures, int line, const std::string& says) {
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].nonfatally_failed());
    EXPECT_EQ(std::string(failures[0].file_name()), std::string(__FILE__));
    EXPECT_EQ(failures[0].line_number(), line);
    EXPECT_NE(std::string(failures[0].message()).find(says), std::string::npos) << failures[0].message();
}

} // namespace

TEST(InboxTest, AWaitInVainFailsAtTheWaitingLineAndNamesWhatIsHeld) {
    auto inbox = holding({1, 2});
    Received got;
    const int line = __LINE__ + 1;
    const auto failures = failuresOf([&] { got = inbox->take(valueIs(3)); });
    EXPECT_FALSE(got.message);
    expectFailedAt(failures, line, "in vain");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(std::string(failures[0].message()).find("2 other message(s) held"), std::string::npos);
    EXPECT_EQ(inbox->count(valueIs(1)) + inbox->count(valueIs(2)), 2u) << "a failed wait takes nothing";
}

TEST(InboxTest, ATakeThatFindsItsMessageTakesOnlyThatOneAndPasses) {
    auto inbox = holding({1, 2, 2});
    Received got;
    EXPECT_TRUE(failuresOf([&] { got = inbox->take(valueIs(2)); }).empty());
    ASSERT_TRUE(got.message);
    EXPECT_EQ(testValue(got.message), 2);
    EXPECT_EQ(inbox->count(valueIs(2)), 1u);
    EXPECT_EQ(inbox->count(valueIs(1)), 1u);
}

TEST(InboxTest, ExpectNoneFailsAtItsLineOnlyWhenAMatchIsHeld) {
    auto inbox = holding({1});
    EXPECT_TRUE(failuresOf([&] { inbox->expectNone(valueIs(2)); }).empty());
    const int line = __LINE__ + 1;
    const auto failures = failuresOf([&] { inbox->expectNone(valueIs(1)); });
    expectFailedAt(failures, line, "an unwanted message came");
    EXPECT_EQ(inbox->count(valueIs(1)), 1u) << "the check takes nothing";
}
