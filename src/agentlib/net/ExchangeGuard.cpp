#include "agentlib/net/ExchangeGuard.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct ExchangeGuard::Entry {
    Clock::time_point deadline;
    // A duplicate of the guarded descriptor: shutting it down ends the
    // exchange's socket, and never another one that got the number after
    // the owner closed its own.
    int fd = -1;
    bool fired = false;
};

namespace {

// Never destroyed: the watcher thread may still wait on it while the
// process ends.
struct Watcher {
    std::mutex lock;
    std::condition_variable changed;
    std::set<ExchangeGuard::Entry*> entries;
    bool aborted = false;
    bool running = false;
};

Watcher& watcher() {
    static auto* instance = new Watcher;
    return *instance;
}

// Under the watcher's lock.
void shutDown(ExchangeGuard::Entry& entry) {
    if (entry.fired || entry.fd < 0) return;
    ::shutdown(entry.fd, SHUT_RDWR);
    entry.fired = true;
}

void watch() {
    Watcher& w = watcher();
    std::unique_lock<std::mutex> held(w.lock);
    for (;;) {
        const auto now = ExchangeGuard::Clock::now();
        auto next = ExchangeGuard::Clock::time_point::max();
        for (ExchangeGuard::Entry* entry : w.entries) {
            if (entry->fired || entry->fd < 0) continue;
            if (w.aborted || entry->deadline <= now) {
                shutDown(*entry);
            } else if (entry->deadline < next) {
                next = entry->deadline;
            }
        }
        if (next == ExchangeGuard::Clock::time_point::max()) {
            w.changed.wait(held);
        } else {
            w.changed.wait_until(held, next);
        }
    }
}

}  // namespace

ExchangeGuard::ExchangeGuard(Clock::time_point deadline) : m_entry(new Entry) {
    m_entry->deadline = deadline;
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    w.entries.insert(m_entry);
}

ExchangeGuard ExchangeGuard::after(int64_t limitMs) {
    if (limitMs <= 0) return ExchangeGuard(Clock::time_point::max());
    return ExchangeGuard(Clock::now() + std::chrono::milliseconds(limitMs));
}

ExchangeGuard::~ExchangeGuard() {
    Watcher& w = watcher();
    {
        std::lock_guard<std::mutex> held(w.lock);
        w.entries.erase(m_entry);
    }
    if (m_entry->fd >= 0) ::close(m_entry->fd);
    delete m_entry;
}

void ExchangeGuard::guard(int fd) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    if (m_entry->fd >= 0) ::close(m_entry->fd);
    m_entry->fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    m_entry->fired = false;
    if (w.aborted || m_entry->deadline <= Clock::now()) {
        shutDown(*m_entry);
        return;
    }
    if (m_entry->deadline == Clock::time_point::max()) return;  // only an abort ends it
    if (!w.running) {
        w.running = true;
        std::thread(watch).detach();
    }
    w.changed.notify_all();
}

void ExchangeGuard::release() {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    if (m_entry->fd >= 0) ::close(m_entry->fd);
    m_entry->fd = -1;
}

int64_t ExchangeGuard::remainingMs(const char* what) const {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    if (w.aborted || m_entry->fired) throw Poco::TimeoutException(what);
    if (m_entry->deadline == Clock::time_point::max()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_entry->deadline - Clock::now()).count();
    if (left <= 0) throw Poco::TimeoutException(what);
    return left;
}

bool ExchangeGuard::fired() const {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    return m_entry->fired;
}

void ExchangeGuard::throwIfFired(const char* what) const {
    if (fired()) throw Poco::TimeoutException(what);
}

void abortAllExchanges() {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    w.aborted = true;
    for (ExchangeGuard::Entry* entry : w.entries) shutDown(*entry);
}

void resumeExchanges() {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> held(w.lock);
    w.aborted = false;
}
