#include "service/AgentRegistry.h"

#include "agentlib/core/Fatal.h"
#include "platform/RegistryException.h"

#include <cerrno>
#include <cstdio>

const char* const kAgentRegistryKey = "HKEY_LOCAL_MACHINE\\Software\\Kesto\\Agent\\1.0";
const char* const kAgentRegistryKey32 = "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Kesto\\Agent\\1.0";

namespace {

void printOpenFailure(int code) {
    std::printf("Unable to open registry key HKEY_LOCAL_MACHINE\\Software\\Kesto\\Agent\\1.0 (%d)\n", code);
    std::fflush(stdout);
}

template <typename Write>
bool writeValue(const std::string& name, Write write) {
    std::optional<RegistryKey> key;
    if (!openAgentRegistryKey(key)) return false;
    try {
        write(*key);
        return true;
    } catch (const std::exception& e) {
        std::printf("Unable to set registry value %s (%d)\n", name.c_str(), errorCodeOf(e));
        std::fflush(stdout);
        return false;
    }
}

std::optional<RegistryValue> readValue(const std::string& name) {
    try {
        return registryStore()->value(kAgentRegistryKey, name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool openAgentRegistryKey(std::optional<RegistryKey>& key) {
    try {
        auto store = registryStore();
        store->createKey(kAgentRegistryKey);
        key.emplace(kAgentRegistryKey, false, std::move(store));
        return true;
    } catch (const std::exception& e) {
        printOpenFailure(errorCodeOf(e));
        return false;
    }
}

bool setRegistryString(const std::string& name, const std::string& text) {
    return writeValue(name, [&](RegistryKey& key) { key.setString(name, text); });
}

bool setRegistryDword(const std::string& name, int32_t value) {
    return writeValue(name, [&](RegistryKey& key) { key.setInt(name, value); });
}

void setRegistryStringOrExit(const std::string& name, const std::string& text) {
    if (!setRegistryString(name, text)) fatal(1, "Could not set registry entry %s\n", name.c_str());
}

void setRegistryDwordOrExit(const std::string& name, int32_t value) {
    if (!setRegistryDword(name, value)) fatal(1, "Could not set registry entry %s\n", name.c_str());
}

std::string getRegistryString(const std::string& name) {
    const auto value = readValue(name);
    if (!value || value->type != RegistryType::Sz) return std::string();
    return value->data;
}

int32_t getRegistryDword(const std::string& name) {
    const auto value = readValue(name);
    if (!value || value->type != RegistryType::Dword) return -1;
    return static_cast<int32_t>(value->dword);
}

bool deleteRegistryValue(const std::string& name) {
    try {
        auto store = registryStore();
        if (!store->keyExists(kAgentRegistryKey)) {
            printOpenFailure(ENOENT);
            return false;
        }
        return store->deleteValue(kAgentRegistryKey, name);
    } catch (const std::exception& e) {
        printOpenFailure(errorCodeOf(e));
        return false;
    }
}
