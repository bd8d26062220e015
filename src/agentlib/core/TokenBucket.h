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
