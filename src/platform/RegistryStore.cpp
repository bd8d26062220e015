#include "platform/RegistryStore.h"

#include "platform/FileRegistryStore.h"
#include "platform/RegistryException.h"
#include "platform/RegistryPath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_storeMutex;
std::shared_ptr<RegistryStore> g_installedStore;
std::shared_ptr<FileRegistryStore> g_fileStore;

}  // namespace

std::optional<RegistryValue> RegistryStore::value(const std::string& keyPath, const std::string& name) {
    if (!keyExists(keyPath)) return std::nullopt;
    std::vector<RegistryValue> all;
    try {
        all = values(keyPath);
    } catch (const RegistryException& e) {
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
    for (auto& v : all) {
        if (registryNameEquals(v.name, name)) return std::move(v);
    }
    return std::nullopt;
}

void RegistryStore::setValue(const std::string& keyPath, const RegistryValue& value) {
    update(keyPath, [&value](std::vector<RegistryValue>& values) {
        for (auto& v : values) {
            if (registryNameEquals(v.name, value.name)) {
                // The same value again (a status or heartbeat written on every
                // pong) is not written: no temporary file, no disk flush.
                if (v.type == value.type && v.data == value.data && v.dword == value.dword) return false;
                const std::string firstSpelling = v.name;
                v = value;
                v.name = firstSpelling;
                return true;
            }
        }
        values.push_back(value);
        return true;
    });
}

bool RegistryStore::deleteValue(const std::string& keyPath, const std::string& name) {
    if (!keyExists(keyPath)) return false;
    bool deleted = false;
    update(keyPath, [&](std::vector<RegistryValue>& values) {
        const auto it = std::find_if(values.begin(), values.end(),
                                     [&](const RegistryValue& v) { return registryNameEquals(v.name, name); });
        if (it == values.end()) return false;
        values.erase(it);
        deleted = true;
        return true;
    });
    return deleted;
}

void copyRegistryTree(RegistryStore& store, const std::string& from, const std::string& to) {
    const std::vector<RegistryValue> source = store.values(from);
    store.update(to, [&source](std::vector<RegistryValue>& target) {
        for (const auto& value : source) {
            const auto it = std::find_if(target.begin(), target.end(),
                                         [&](const RegistryValue& v) { return registryNameEquals(v.name, value.name); });
            if (it == target.end()) {
                target.push_back(value);
            } else {
                *it = value;
            }
        }
        return true;
    });
    for (const auto& child : store.subKeys(from)) {
        copyRegistryTree(store, registryChildPath(from, child), registryChildPath(to, child));
    }
}

std::string registryRoot() {
    const char* root = secure_getenv("KESTO_REGISTRY_ROOT");
    if (root != nullptr && *root != '\0') return root;
    return "/var/lib/kesto/registry";
}

std::shared_ptr<RegistryStore> registryStore() {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (g_installedStore) return g_installedStore;
    const std::string root = registryRoot();
    if (!g_fileStore || g_fileStore->root() != root) {
        g_fileStore = std::make_shared<FileRegistryStore>(root);
    }
    return g_fileStore;
}

void setRegistryStore(std::shared_ptr<RegistryStore> store) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    g_installedStore = std::move(store);
}
