#pragma once
// The public keys that releases must be signed with. They are the trust
// anchor of every upgrade, so they come only from the root-owned local
// settings ("ReleaseManager.pubkey", "ReleaseManager.pubkey-prev", PEM
// texts), never from the remotely installed extra configuration or any
// setting the cloud can change; without a local value the embedded keys
// ("pubkey", "pubkey_prev") are used.

#include <functional>
#include <string>

namespace ReleaseKeys {

// Reads one value of the root-owned local settings ("" when absent). The
// service host sets it at start-up, before any actor runs; unset, only the
// embedded keys count.
void setLocalSettingSource(std::function<std::string(const std::string&)> source);

std::string currentKey();
std::string previousKey();

// True when `signature` is `data`'s signature by the current key, or by the
// previous key after the log line "Falling back to previous public key".
bool verifyRelease(const std::string& data, const std::string& signature);
// The same for a file on disk and its signature.
bool verifyReleaseFile(const std::string& path, const std::string& signature);

} // namespace ReleaseKeys
