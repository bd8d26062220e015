#pragma once
// Whether looking for work pays on this host now. A thread that waits for a
// hand-off by looking again and again (spinning, or yielding the processor
// between looks) gets it sooner than one asleep in the kernel while a core
// would otherwise be idle. On a host whose cores are all taken by other
// threads it gets it later: the look gives the core to a thread that keeps
// it for a time slice, where a thread asleep in the kernel is woken ahead of
// such threads. Any look that took longer than kSlowLook shows the second
// case, and every waiting thread of the process sleeps from its start for
// the next kLookingPausedFor instead of looking.

#include <chrono>

constexpr std::chrono::microseconds kSlowLook{200};
constexpr std::chrono::milliseconds kLookingPausedFor{1000};

// Whether waits look before they sleep now.
bool lookingPays();
// Records a look that took longer than kSlowLook.
void noteSlowLook();
// For a look timed by its caller: records it when it was slow; true then.
bool lookWasSlow(std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point after);
