#pragma once
// The loss-free rate of a stepped ingest benchmark, the one rule every such
// benchmark reports: the highest rate step at which this step and every
// lower one were clean. A step that lost data caps the figure even where a
// higher step happened to get through, and over several rounds the figure
// holds in every round (or, as the median of the rounds, in a typical one).

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "BenchTiming.h"

class LossFreeRate {
public:
    // The outcome of one rate step in one round, in any order.
    void add(int round, int64_t rate, bool clean) { m_rounds[round][rate] = clean; }

    // The highest step clean at it and every lower step in `round`; 0 when
    // the lowest was not clean or the round has no steps.
    int64_t inRound(int round) const {
        const auto found = m_rounds.find(round);
        if (found == m_rounds.end()) return 0;
        int64_t best = 0;
        for (const auto& [rate, clean] : found->second) {
            if (!clean) break;
            best = rate;
        }
        return best;
    }

    // The highest step clean at it and every lower step in every round.
    int64_t inEveryRound() const {
        if (m_rounds.empty()) return 0;
        int64_t lowest = INT64_MAX;
        for (const auto& entry : m_rounds) lowest = std::min(lowest, inRound(entry.first));
        return lowest;
    }

    // The median over the rounds of each round's loss-free rate.
    double medianOfRounds() const {
        std::vector<double> rates;
        for (const auto& entry : m_rounds) rates.push_back(double(inRound(entry.first)));
        return median(rates);
    }

private:
    std::map<int, std::map<int64_t, bool>> m_rounds;
};
