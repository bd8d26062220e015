#pragma once
// Process start-up common to every role, before anything else runs.

// The network layer's TLS set-up; the program's main registers
// initNetworkSecurity here before initPlatform runs (an explicit call, never
// a static initialiser: those run only if their object file is linked).
using NetworkSecurityInit = void (*)();
void setNetworkSecurityInit(NetworkSecurityInit init);

// Installs the platform handlers, ignores SIGPIPE (a write to a peer that
// closed must be an error result, not the end of the process), then runs
// the registered network-security set-up.
void initPlatform();
