#pragma once
// A thread's own alternate signal stack. A stack overflow leaves the thread no
// room for a signal handler; the crash handler runs on this stack instead, so
// the overflow of any thread that has one still writes its report.

// Gives the calling thread its stack, once; it goes with the thread, and
// whatever stack the thread had before is put back then.
void ensureThreadSignalStack();

// Whether the calling thread runs its handlers on the stack given above.
bool hasThreadSignalStack();
