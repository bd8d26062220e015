#include "agentlib/release/ReleaseKeys.h"

#include <mutex>

#include "agentlib/core/Log.h"
#include "agentlib/core/SignatureCheck.h"

namespace ReleaseKeys {

namespace {

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<std::string(const std::string&)>& source() {
    static std::function<std::string(const std::string&)> value;
    return value;
}

std::string keyFor(const std::string& setting, const std::string& embedded) {
    std::function<std::string(const std::string&)> read;
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        read = source();
    }
    const std::string local = read ? read(setting) : std::string();
    return local.empty() ? embeddedPublicKey(embedded) : local;
}

template <typename Check>
bool withFallback(Check check) {
    std::string why;
    if (check(currentKey(), why)) return true;
    if (logLevel() >= 7) log(7, "release signature not made with the current key: " + why);
    log(6, "Falling back to previous public key");
    if (check(previousKey(), why)) return true;
    if (logLevel() >= 6) log(6, "release signature not made with the previous key: " + why);
    return false;
}

} // namespace

void setLocalSettingSource(std::function<std::string(const std::string&)> read) {
    std::lock_guard<std::mutex> lock(sourceMutex());
    source() = std::move(read);
}

std::string currentKey() { return keyFor("ReleaseManager.pubkey", "pubkey"); }

std::string previousKey() { return keyFor("ReleaseManager.pubkey-prev", "pubkey_prev"); }

bool verifyRelease(const std::string& data, const std::string& signature) {
    return withFallback([&](const std::string& key, std::string& why) { return verifySignature(key, data, signature, &why); });
}

bool verifyReleaseFile(const std::string& path, const std::string& signature) {
    return withFallback(
        [&](const std::string& key, std::string& why) { return verifyFileSignature(key, path, signature, &why); });
}

} // namespace ReleaseKeys
