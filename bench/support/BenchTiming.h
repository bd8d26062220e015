#pragma once
// What the side-by-side benchmarks share: timing one piece of work and the
// median of alternated rounds, and the machine's load beside a figure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <limits>
#include <vector>

// NaN for no values: a benchmark that failed in its first round has none.
inline double median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Wall-clock seconds `work` takes.
template <typename F>
double seconds(F work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one-minute load average, -1 when it cannot be read.
inline double loadAverage() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

// Runs `first` then `second` in even rounds and the other way round in odd
// ones, so that neither side always meets a machine the other just warmed,
// filled or left busy.
template <typename A, typename B>
void alternated(int round, A first, B second) {
    if (round % 2 == 0) {
        first();
        second();
    } else {
        second();
        first();
    }
}
