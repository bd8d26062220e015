#pragma once
// Reconnect delays of every actor that retries a connection: a random delay
// between a floor and a ceiling that grows over the previous delay, capped,
// optionally limited to a number of attempts. Owned by one actor; no locks.

#include <cstdint>
#include <exception>
#include <random>

class ExponentialBackoffFailure : public std::exception {
public:
    const char* what() const noexcept override { return "ExponentialBackoffFailure"; }
};

class ExponentialBackoff {
public:
    // Seeded from the monotonic clock, as every owner does at construction.
    ExponentialBackoff();
    // A fixed seed, for tests.
    explicit ExponentialBackoff(uint32_t seed);

    void init(int32_t maxAttempts, uint64_t initialMs, uint64_t maximumMs);
    // The next delay in ms; throws ExponentialBackoffFailure past the limit.
    uint64_t next();
    // Start-up delay in [min-backoff-skew, max-backoff-skew] ms.
    uint32_t skew();
    uint32_t uniformInt(int32_t lo, int32_t hi);

    int32_t attempts() const { return m_attempts; }
    uint64_t current() const { return m_current; }

private:
    uint32_t uniform(uint32_t lower, uint32_t upper);

    int32_t m_maxAttempts = -1;
    int32_t m_attempts = 0;
    uint64_t m_current = 0;
    uint64_t m_initial = 0;
    uint64_t m_maximum = 0;
    std::mt19937 m_generator;
};
