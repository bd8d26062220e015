#include "service/InstallJournal.h"

#include "agentlib/core/Fatal.h"
#include "platform/RegistryStore.h"
#include "platform/Terminal.h"
#include "service/AgentRegistry.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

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

// Held by every journal operation, and by an interrupt's undo up to the
// process's end: the installation cannot record or commit a step while its
// undo runs. Recursive, because undo steps call back into the journal.
std::recursive_mutex& journalMutex() {
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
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

sigset_t interruptSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, sig);
    return set;
}

// An interrupt (Ctrl-C, a lost SSH session, a stop) during an installation
// undoes it before the process ends as that signal ends it: ending at once
// would leave the services removed and the configuration half changed.
// The undo cannot run in a signal handler (it writes files and starts
// services), so the signals are taken by a thread of their own.
[[noreturn]] void endByInterrupt(int sig) {
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
    InstallJournal::rollback();
    TerminalMode::restore();
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // Reached only when the signal's default is not to end (never for these).
    ::_exit(128 + sig);
}

// The interrupts are blocked in the installing thread and in every thread
// it starts later, and waited for here. A service the installer starts gets
// its signals back (the launcher resets mask and handlers before the exec).
void takeInterrupts() {
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = interruptSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) == 0) endByInterrupt(sig);
            }
        }).detach();
    });
}

}  // namespace

void InstallJournal::begin() {
    takeInterrupts();
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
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
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
    return journal().open;
}

void InstallJournal::addUndo(std::function<void()> undo) {
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
    if (journal().open) journal().undo.push_back(std::move(undo));
}

void InstallJournal::addCommitStep(std::function<void()> step) {
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
    if (journal().open) journal().commit.push_back(std::move(step));
}

void InstallJournal::commit() {
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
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
    std::lock_guard<std::recursive_mutex> hold(journalMutex());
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
