#include "agentlib/core/TokenBucket.h"

#include <atomic>
#include <climits>
#include <time.h>

namespace {

// The coarse clock: it costs a fifth of the precise one on virtual machines
// and this runs for every datagram of a limited device. Its few milliseconds
// of granularity only delay a refill that slightly; the time that did not
// make a whole token is kept, so the rate over time is exact.
int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<TokenBucket::Clock> g_clock{&monotonicNanos};

int64_t now() { return g_clock.load(std::memory_order_relaxed)(); }

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void TokenBucket::setClockForTesting(Clock clock) {
    g_clock.store(clock ? clock : &monotonicNanos, std::memory_order_relaxed);
}

TokenBucket::TokenBucket() : m_lastRefill(now()) {}

// Integer arithmetic, and the time that did not yet make a whole token is
// kept for the next call: sparse traffic (a datagram every 150 ms at 10/s)
// still gets the configured rate instead of losing the remainder each time.
void TokenBucket::refill() {
    if (m_refill <= 0) return;
    const int64_t t = now();
    const int64_t elapsed = t - m_lastRefill;
    if (elapsed <= 0) return;

    // A bucket idle long enough to fill from empty is simply full; this also
    // keeps the multiplication below far from overflow.
    const int64_t fullAfter = (int64_t(m_size) + 1) * kNanosPerSecond / m_refill + kNanosPerSecond;
    if (elapsed >= fullAfter || elapsed >= INT64_MAX / m_refill) {
        m_lastRefill = t;
        m_tokens = m_size;
        return;
    }
    const int64_t due = elapsed * m_refill / kNanosPerSecond;
    if (due <= 0) return;
    m_lastRefill += due * kNanosPerSecond / m_refill;
    const int64_t room = int64_t(m_size) - m_tokens;
    m_tokens = int32_t(m_tokens + (due < room ? due : room));
}

int32_t TokenBucket::burstSize(int64_t refill, int64_t multiplier) {
    if (refill < 0) return refill < INT32_MIN ? INT32_MIN : int32_t(refill);
    if (multiplier <= 0) return 0;
    if (refill > 0 && multiplier > INT32_MAX / refill) return INT32_MAX;
    return int32_t(refill * multiplier);
}

bool TokenBucket::tryConsume() {
    refill();
    if (m_tokens > 0) {
        --m_tokens;
        return true;
    }
    return m_tokens < 0;
}

bool TokenBucket::tryConsume(int32_t n) {
    refill();
    if (n < 0) return false;
    if (m_tokens >= n) {
        m_tokens -= n;
        return true;
    }
    return m_tokens < 0;
}

void TokenBucket::print(std::ostream& out) const {
    out << "tokens=" << m_tokens << "; size=" << m_size << "; refill=" << m_refill;
}
