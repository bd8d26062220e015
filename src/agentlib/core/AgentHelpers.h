#pragma once
// Small texts and numbers that many subsystems share: agent-id format,
// version and release-target names, back-off for refused HTTP requests and
// the user agent of outgoing HTTP requests.

#include <string>

// True when text is, as a whole, 8-4-4-4-12 hexadecimal digits (either case).
bool isUuid(const std::string& text);

// `kesto-version-override` when set and not empty, else `build-version`.
std::string agentVersion();

// compilerName() + "-" + the machine's architecture, or the build's when
// `ReleaseManager.match-machine-arch` is 0; picks this machine's download.
std::string releaseTarget();

// Extra delay in milliseconds after an HTTP refusal: 401 → `unauthorized-backoff`,
// 403 and 404 → `forbidden-backoff`, anything else 0.
int httpStatusBackoff(unsigned int status);

// The browser-like user agent of every outgoing HTTP(S) request.
std::string defaultUserAgent();
