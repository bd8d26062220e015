#include "agentlib/core/ExponentialBackoff.h"

#include <time.h>

#include "agentlib/core/Config.h"

namespace {
uint32_t clockSeed() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec));
}
}  // namespace

ExponentialBackoff::ExponentialBackoff() : m_generator(clockSeed()) {}

ExponentialBackoff::ExponentialBackoff(uint32_t seed) : m_generator(seed) {}

void ExponentialBackoff::init(int32_t maxAttempts, uint64_t initialMs, uint64_t maximumMs) {
    m_maxAttempts = maxAttempts;
    m_attempts = 0;
    m_current = m_initial = initialMs;
    m_maximum = maximumMs;
}

uint64_t ExponentialBackoff::next() {
    ++m_attempts;
    if (m_maxAttempts != -1 && m_attempts > m_maxAttempts) throw ExponentialBackoffFailure();

    // A negative rate would put the ceiling under the floor; treat it as 0.
    int32_t rate = config().getInt("backoff-increase-rate");
    if (rate < 0) rate = 0;
    const float factor = 1.0f + float(rate) / 100.0f;
    const float scaled = float(m_current) * factor;
    const uint32_t upper = scaled >= 4294967295.0f ? UINT32_MAX : uint32_t(scaled);
    const uint64_t d = uniform(uint32_t(m_initial), upper);
    m_current = d < m_maximum ? d : m_maximum;
    return m_current;
}

uint32_t ExponentialBackoff::skew() {
    const int32_t lo = config().getInt("min-backoff-skew");
    const int32_t hi = config().getInt("max-backoff-skew");
    return uniformInt(lo, hi);
}

uint32_t ExponentialBackoff::uniformInt(int32_t lo, int32_t hi) {
    return uniform(uint32_t(lo), uint32_t(hi));
}

// Unbiased draw in [lower, upper] by rejection. An upper bound below the
// lower one (maximum < initial, swapped skew bounds) collapses to the lower
// bound instead of wrapping to a range of nearly 2^32.
uint32_t ExponentialBackoff::uniform(uint32_t lower, uint32_t upper) {
    if (upper < lower) upper = lower;
    const uint32_t range = upper - lower;
    if (range == UINT32_MAX) return lower + uint32_t(m_generator());
    const uint64_t buckets = uint64_t(range) + 1;
    const uint32_t scale = uint32_t(UINT32_MAX / buckets);
    const uint64_t limit = buckets * scale;
    uint32_t out;
    do {
        out = uint32_t(m_generator());
    } while (out >= limit);
    return lower + out / scale;
}
