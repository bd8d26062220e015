#pragma once
// Names of settings whose values must never reach a log line or a dump.

#include <string>

// True when the key names a secret: it contains "secret", "password",
// "passphrase", "community" or "token" in any letter case.
bool isSecretKeyName(const std::string& key);

// The value as it may be shown next to its key: "<redacted>" for secrets.
std::string displayValueForKey(const std::string& key, const std::string& value);
