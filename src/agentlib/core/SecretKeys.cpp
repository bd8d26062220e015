#include "agentlib/core/SecretKeys.h"

#include <algorithm>
#include <array>
#include <cctype>

bool isSecretKeyName(const std::string& key) {
    static const std::array<const char*, 5> kWords = {"secret", "password", "passphrase", "community", "token"};
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
}

std::string displayValueForKey(const std::string& key, const std::string& value) {
    return isSecretKeyName(key) ? "<redacted>" : value;
}
