#pragma once
// Whether looking for work pays on this host now. A thread that waits for a
// hand-off by looking again and again (spinning, or yielding the processor
// between looks) gets it sooner than one asleep in the kernel while a core
// would otherwise be idle. On a host whose cores are all taken by other
// threads it gets it later: the look gives the core to a thread that keeps
// it for a time slice, where a thread asleep in the kernel is woken ahead of
// such threads. A look that took longer than kSlowLook shows the second case;
// two of them within kSlowLooksTogether (one alone may be an interrupt or the
// hypervisor's doing) make every waiting thread of the process sleep from
// its start for the next kLookingPausedFor instead of looking. On a busy
// host the looks after a pause are slow again at once and renew it.

#include <chrono>

constexpr std::chrono::microseconds kSlowLook{200};
constexpr std::chrono::milliseconds kSlowLooksTogether{50};
constexpr std::chrono::milliseconds kLookingPausedFor{100};

// Whether waits look before they sleep now.
bool lookingPays();
// Records a look that took longer than kSlowLook.
void noteSlowLook();
// Lets looking pay again at once, forgetting slow looks (tests).
void forgetSlowLooks();
// For a look timed by its caller: records it when it was slow; true then.
bool lookWasSlow(std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point after);
