#include "service/CrashDumps.h"

#include "platform/CrashHandler.h"
#include "platform/RegistryException.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/InstalledPaths.h"

#include <cerrno>

std::string werLocalDumpsKey(const std::string& exeName) {
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" + exeName;
}

int enableCrashDumps(const std::string& exeName, std::string& errorText) {
    const std::string keyPath = werLocalDumpsKey(exeName);
    auto store = registryStore();
    try {
        const auto count = store->value(keyPath, "DumpCount");
        if (count && count->type == RegistryType::Dword) return 0;
    } catch (const std::exception&) {
        // Unreadable settings are written afresh below.
    }
    const std::string dir = getRegistryString("log-dir");
    if (dir.empty()) {
        errorText = "No configured log directory";
        return ENOENT;
    }
    try {
        store->createKey(keyPath);
    } catch (const std::exception& e) {
        errorText = "Unable to open registry key SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";
        return errorCodeOf(e);
    }
    try {
        store->setValue(keyPath, RegistryValue::expandText("DumpFolder", dir));
    } catch (const std::exception& e) {
        errorText = "Unable to set DumpFolder";
        return errorCodeOf(e);
    }
    try {
        store->setValue(keyPath, RegistryValue::number("DumpCount", 4));
    } catch (const std::exception& e) {
        errorText = "Unable to set DumpCount";
        return errorCodeOf(e);
    }
    return 0;
}

void disableCrashDumps(const std::string& exeName) {
    try {
        registryStore()->deleteKey(werLocalDumpsKey(exeName));
    } catch (const std::exception&) {
    }
}

bool applyCrashDumpSettings(const std::string& exeName) {
    for (const std::string& name : {exeName, sharedExeName()}) {
        try {
            RegistryKey key(werLocalDumpsKey(name), true);
            if (!key.exists() || !key.exists("DumpFolder")) continue;
            const std::string folder = key.getStringExpand("DumpFolder");
            const int count = key.exists("DumpCount") ? key.getInt("DumpCount") : 4;
            if (folder.empty()) continue;
            enableCoreDumps();
            // The report of the crash to come is the count-th one.
            pruneCrashDumps(folder, count - 1);
            return installCrashHandler(folder, exeName);
        } catch (const std::exception&) {
            continue;
        }
    }
    return false;
}
