#pragma once
// Process start-up common to every role, before anything else runs.

// The network layer's TLS set-up; registered by the program before
// initPlatform runs (the sockets layer owns it).
using NetworkSecurityInit = void (*)();
void setNetworkSecurityInit(NetworkSecurityInit init);

// Installs the platform handlers, ignores SIGPIPE (a write to a peer that
// closed must be an error result, not the end of the process), then runs
// the registered network-security set-up.
void initPlatform();
