#include "agentlib/core/ConnectionAttemptManager.h"
#include "agentlib/core/ExponentialBackoff.h"

#include <gtest/gtest.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

class BackoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        m_values = std::make_shared<StorageVolatile>(StorageVolatile::Values{
            {"backoff-increase-rate", "300"},
            {"min-backoff-skew", "1000"},
            {"max-backoff-skew", "5000"},
            {"ConnectionAttemptManager.unconnected-log-mod", "20"}});
        Config::global().addStorage(m_values);
    }
    void TearDown() override { Config::global().reset(); }

    std::shared_ptr<StorageVolatile> m_values;
};

TEST_F(BackoffTest, DelaysStayWithinFloorCeilingAndCap) {
    ExponentialBackoff b(42);
    b.init(-1, 30000, 420000);
    uint64_t previous = 30000;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t d = b.next();
        ASSERT_GE(d, 30000u);
        ASSERT_LE(d, 420000u);
        ASSERT_LE(d, previous * 4);
        previous = d;
    }
}

TEST_F(BackoffTest, AttemptLimit) {
    ExponentialBackoff b(1);
    b.init(0, 10, 100);
    EXPECT_THROW(b.next(), ExponentialBackoffFailure);

    b.init(3, 10, 100);
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(b.next());
    EXPECT_THROW(b.next(), ExponentialBackoffFailure);
    EXPECT_THROW(b.next(), ExponentialBackoffFailure);
    b.init(3, 10, 100);
    EXPECT_NO_THROW(b.next());
}

TEST_F(BackoffTest, DegenerateBounds) {
    struct Case {
        const char* rate;
        uint64_t initial, maximum, expected;
    } cases[] = {
        {"0", 5000, 90000, 5000},      // no growth: always the floor
        {"300", 7000, 7000, 7000},     // floor == cap
        {"-50", 5000, 90000, 5000},    // a negative rate counts as none
        {"300", 9000, 1000, 1000},     // cap below floor: the cap wins, no wrap-around
    };
    for (const auto& c : cases) {
        m_values->set("backoff-increase-rate", c.rate);
        ExponentialBackoff b(7);
        b.init(-1, c.initial, c.maximum);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(b.next(), c.expected) << "rate " << c.rate;
    }
}

TEST_F(BackoffTest, SkewAndUniform) {
    ExponentialBackoff b(3);
    for (int i = 0; i < 1000; ++i) {
        const uint32_t s = b.skew();
        ASSERT_GE(s, 1000u);
        ASSERT_LE(s, 5000u);
    }
    m_values->set("min-backoff-skew", "2500");
    m_values->set("max-backoff-skew", "2500");
    EXPECT_EQ(b.skew(), 2500u);
    m_values->set("max-backoff-skew", "100");  // swapped bounds do not wrap
    EXPECT_EQ(b.skew(), 2500u);
    (void)b.uniformInt(0, -1);  // the full 32-bit range draws without rejection loops
}

TEST_F(BackoffTest, SameSeedSameSequence) {
    ExponentialBackoff a(99), b(99);
    a.init(-1, 30000, 420000);
    b.init(-1, 30000, 420000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
}

TEST_F(BackoffTest, AttemptLogSpacing) {
    struct Case {
        const char* mod;
        std::vector<int> logged;  // attempts in [0, 60) that log
    };
    std::vector<int> all(60);
    for (int i = 0; i < 60; ++i) all[i] = i;
    std::vector<int> odd{0};
    for (int i = 1; i < 60; i += 2) odd.push_back(i);
    const Case cases[] = {{"20", {0, 10, 30, 50}}, {"1", all}, {"2", odd}, {"0", all}, {"-3", all}};
    for (const auto& c : cases) {
        m_values->set("ConnectionAttemptManager.unconnected-log-mod", c.mod);
        ConnectionAttemptManager m;
        std::vector<int> logged;
        for (int i = 0; i < 60; ++i) {
            if (m.shouldLog()) logged.push_back(i);
            m.logAttempt("Connection failed");
        }
        EXPECT_EQ(logged, c.logged) << "mod " << c.mod;
        EXPECT_EQ(m.attempts(), 60);
    }
}

}  // namespace
