#pragma once
// Whether this executable was built with the test keys committed beside its
// source. Their private halves are public, so such a build verifies releases
// and recovery scripts that anyone can sign: it is for tests on one machine,
// never for a real tenant. Known by the embedded keys themselves, so no
// build option or folder can hide it.

#include <string>

// True when any embedded public key ("pubkey", "pubkey_prev", "wprt_pubkey")
// is one of the committed test keys.
bool builtWithTestKeys();

// True when the PEM text is one of the committed test keys.
bool isCommittedTestKey(const std::string& pem);

// The line a test-key build writes first in its log.
extern const char* const kTestKeyBuildWarning;

// Logs that line in a test-key build; the services call it as soon as their
// log stands, so it is the first line of every run.
void warnWhenBuiltWithTestKeys();
