#include "service/InstallJournal.h"

#include "agentlib/core/Fatal.h"
#include "platform/RegistryStore.h"
#include "service/AgentRegistry.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Journal {
    bool open = false;
    bool hadKey = false;
    std::vector<std::function<void()>> undo;
    std::vector<std::function<void()>> commit;
};

Journal& journal() {
    static Journal instance;
    return instance;
}

std::string snapshotKey() {
    return std::string(kAgentRegistryKey) + " before install";
}

// Whether the main key's own values differ from the snapshot.
bool configurationChanged(bool hadKey) {
    try {
        auto store = registryStore();
        const bool hasKey = store->keyExists(kAgentRegistryKey);
        if (!hasKey || !hadKey) return hasKey != hadKey;
        return store->values(kAgentRegistryKey) != store->values(snapshotKey());
    } catch (const std::exception&) {
        return true;
    }
}

void undoOnFatal() {
    InstallJournal::rollback();
}

}  // namespace

void InstallJournal::begin() {
    Journal& j = journal();
    j = Journal();
    j.open = true;
    try {
        auto store = registryStore();
        store->deleteKey(snapshotKey());
        j.hadKey = store->keyExists(kAgentRegistryKey);
        if (j.hadKey) copyRegistryTree(*store, kAgentRegistryKey, snapshotKey());
    } catch (const std::exception& e) {
        std::printf("Warning: could not keep the configuration for undo (%s)\n", e.what());
    }
    setFatalCleanup(undoOnFatal);
}

bool InstallJournal::isOpen() {
    return journal().open;
}

void InstallJournal::addUndo(std::function<void()> undo) {
    if (journal().open) journal().undo.push_back(std::move(undo));
}

void InstallJournal::addCommitStep(std::function<void()> step) {
    if (journal().open) journal().commit.push_back(std::move(step));
}

void InstallJournal::commit() {
    Journal& j = journal();
    if (!j.open) return;
    setFatalCleanup(nullptr);
    for (auto& step : j.commit) step();
    try {
        registryStore()->deleteKey(snapshotKey());
    } catch (const std::exception&) {
    }
    j = Journal();
}

void InstallJournal::rollback() {
    Journal& j = journal();
    if (!j.open) return;
    setFatalCleanup(nullptr);
    j.open = false;  // the undo steps record nothing further
    if (!j.undo.empty() || configurationChanged(j.hadKey)) {
        std::printf("\nThe installation did not complete; undoing its changes.\n");
        std::fflush(stdout);
    }
    // The configuration first: services started again by an undo step read it.
    try {
        auto store = registryStore();
        store->deleteKey(kAgentRegistryKey);
        if (j.hadKey) {
            copyRegistryTree(*store, snapshotKey(), kAgentRegistryKey);
            store->deleteKey(snapshotKey());
        }
    } catch (const std::exception& e) {
        std::printf("Warning: could not restore the configuration (%s)\n", e.what());
    }
    for (auto step = j.undo.rbegin(); step != j.undo.rend(); ++step) {
        try {
            (*step)();
        } catch (const std::exception& e) {
            std::printf("Warning: undo step failed (%s)\n", e.what());
        }
    }
    std::fflush(stdout);
    j = Journal();
}
