#include "service/ServiceLogHook.h"

#include "agentlib/core/Config.h"
#include "service/AgentRegistry.h"

namespace {

constexpr std::size_t kMaxMessageBytes = 1024;

void maskValueOf(const char* key, std::string& text) {
    std::string secret;
    try {
        if (!Config::global().tryGetString(key, secret)) return;
    } catch (...) {
        return;
    }
    if (secret.size() < 4) return;  // too short to tell apart from ordinary text
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<redacted>");
    }
}

}  // namespace

std::string serviceMessageText(const std::string& reason, const std::string& line) {
    std::string text = reason + " (" + line + ")";
    for (const char* key : {"tenant-secret", "proxy-pass"}) maskValueOf(key, text);
    if (text.size() > kMaxMessageBytes) text.resize(kMaxMessageBytes);
    return text;
}

void writeServiceMessage(const std::string& valueName, const std::string& reason, const std::string& line) {
    try {
        const std::string text = serviceMessageText(reason, line);
        // The registry helpers print their failures; the hook stays silent.
        auto store = registryStore();
        store->setValue(kAgentRegistryKey, RegistryValue::text(valueName, text));
    } catch (...) {
    }
}
