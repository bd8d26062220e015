#pragma once
// Waiting a short while for one socket to become readable, first by looking
// at it again and again on this thread, then asleep in the kernel.

#include <chrono>

enum class ReadableWait {
    // Nothing came within the whole wait.
    kMissed,
    // Seen while looking, without sleeping.
    kSpun,
    // Seen after sleeping in the kernel (inside a blocking section).
    kSlept,
};

// Waits up to `whole` for `fd` to be readable: the first `spin` of it (never
// more than `whole`) by looking without sleeping, the rest asleep inside a
// blocking section of the caller's dispatcher. No looking while it does not
// pay (below).
ReadableWait awaitReadable(int fd, std::chrono::microseconds spin, std::chrono::microseconds whole);

// A look that gave the processor away for longer than this found the host's
// cores taken by other threads: the waits of the whole process sleep from
// their start for the next kLookingPausedFor instead of looking.
constexpr std::chrono::microseconds kSlowLook{200};
constexpr std::chrono::milliseconds kLookingPausedFor{1000};

// Whether waits look before they sleep now.
bool readableLookingPays();
// Records a look that took longer than kSlowLook (what a wait does itself).
void noteSlowLook();
