#pragma once
// How many messages are alive in the process, counted by every thread that
// builds or drops one.

#include <cstdint>

// Counts `delta` messages built (positive) or dropped (negative) on the
// calling thread.
void countLiveMessages(int64_t delta);

// The sum over all threads, those that ended included.
int64_t liveMessages();
