#pragma once
// Per-device rate limiter of the flow and syslog collectors. A plain value,
// owned by one actor; no locks.

#include <cstdint>
#include <ostream>

class TokenBucket {
public:
    using Clock = int64_t (*)();  // monotonic nanoseconds

    TokenBucket();

    void setSize(int32_t size) { m_size = size; }
    void setRefillRate(int32_t refill) { m_refill = refill; }
    int32_t refillRate() const { return m_refill; }
    void setTokens(int32_t tokens) { m_tokens = tokens; }
    int32_t tokens() const { return m_tokens; }
    int32_t size() const { return m_size; }

    // The size of a bucket that refills `refill` tokens a second and holds
    // `multiplier` seconds of them: refill x multiplier, computed in 64 bits
    // and cut at INT32_MAX. A multiplier of 0 or less holds nothing (0); an
    // unlimited bucket (negative refill) takes its refill as its size and
    // stays unlimited.
    static int32_t burstSize(int64_t refill, int64_t multiplier);
    // The size for the current refill rate; tokens are kept.
    void resize(int64_t multiplier) { m_size = burstSize(m_refill, multiplier); }

    bool tryConsume();
    bool tryConsume(int32_t n);

    void print(std::ostream& out) const;

    // Tests replace the monotonic clock; nullptr restores the real one.
    static void setClockForTesting(Clock clock);

private:
    void refill();

    int32_t m_tokens = -1;  // negative: unlimited
    int32_t m_size = -1;
    int32_t m_refill = -1;  // tokens per second; <= 0: never refilled
    int64_t m_lastRefill = 0;
};
