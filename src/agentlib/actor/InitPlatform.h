#pragma once
// Process start-up common to every role, before anything else runs.

// The network layer's TLS set-up; the program's main registers
// initNetworkSecurity here before initPlatform runs (an explicit call, never
// a static initialiser: those run only if their object file is linked).
using NetworkSecurityInit = void (*)();
void setNetworkSecurityInit(NetworkSecurityInit init);

// Keeps freed memory of the allocator's arenas up to a few MiB instead of
// handing it back to the system at once. Socket data is read into 64 KiB
// chunks on one thread and freed on another; with a window of chunks in
// flight, the default threshold made the allocator trim and fault its heaps
// back in on every turn, which stalled every dispatcher thread.
void tuneMemoryAllocator();

// Installs the platform handlers, tunes the allocator, ignores SIGPIPE (a
// write to a peer that closed must be an error result, not the end of the
// process), then runs the registered network-security set-up.
void initPlatform();
