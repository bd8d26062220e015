#pragma once
// Waiting a short while for one socket to become readable, first by looking
// at it again and again on this thread, then asleep in the kernel.

#include <chrono>

enum class ReadableWait {
    // Nothing came within the whole wait.
    kMissed,
    // Seen while looking, without sleeping.
    kSpun,
    // Seen after sleeping in the kernel.
    kSlept,
};

// Waits up to `whole` for `fd` to be readable: the first `spin` of it (never
// more than `whole`) by looking without sleeping, the rest asleep inside a
// blocking section of the caller's dispatcher. While looking does not pay on
// this host (see BusyHost.h) the looking time is slept in the kernel too,
// outside a blocking section, as it holds the thread no longer than looking.
ReadableWait awaitReadable(int fd, std::chrono::microseconds spin, std::chrono::microseconds whole);
