#include "agentlib/cloud/LinkDurations.h"

#include <cmath>
#include <sstream>

std::string formatDuration(double seconds) {
    double value = seconds;
    const char* unit = "s";
    if (value >= 180) {
        value /= 60;
        unit = "m";
        if (value >= 180) {
            value /= 60;
            unit = "h";
            if (value >= 72) {
                value /= 24;
                unit = "d";
            }
        }
    }
    std::ostringstream text;
    text << std::round(value) << unit;
    return text.str();
}

int64_t secondsSince(int64_t then, int64_t now) {
    if (then == 0) return 0;
    const int64_t difference = now - then;
    return difference == 0 ? 1 : difference;
}

std::string formatSince(int64_t then, int64_t now) {
    if (then == 0) return "(none)";
    return formatDuration(static_cast<double>(secondsSince(then, now)));
}
