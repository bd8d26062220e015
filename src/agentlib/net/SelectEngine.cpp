#include "agentlib/net/SelectEngine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SystemError.h"
#include "agentlib/net/SocketErrorCodes.h"
#include "agentlib/net/SocketUtils.h"

namespace {

// The largest batch of events one wait takes; level triggering reports the
// rest at the next wait, and the kernel rotates its ready list meanwhile.
constexpr size_t kMaxEventsPerWait = 1024;

uint32_t epollEventsFor(int ops) {
    uint32_t events = 0;
    if (ops & PollEngine::READ) events |= EPOLLIN;
    if (ops & PollEngine::WRITE) events |= EPOLLOUT;
    if (ops & PollEngine::EXCEPTION) events |= EPOLLPRI;
    return events;
}

// An error or hang-up is reported in every wanted direction, so that the
// owner's next read or write meets it (a failed non-blocking connect shows as
// an error, which select reported in the exception set).
int readyBitsFor(uint32_t events, int wanted) {
    if (events & (EPOLLERR | EPOLLHUP)) return wanted;
    int bits = 0;
    if (events & EPOLLIN) bits |= PollEngine::READ;
    if (events & EPOLLOUT) bits |= PollEngine::WRITE;
    if (events & EPOLLPRI) bits |= PollEngine::EXCEPTION;
    return bits & wanted;
}

[[noreturn]] void abortWithSystemError(const std::string& what) {
    int code = errno;
    if (logLevel() >= 3) {
        log(3, socketFailureText(what, code));
    }
    std::abort();
}

int timeoutMsFor(int64_t timeoutUs) {
    if (timeoutUs <= 0) return 0;
    // Rounded up: a wait that ends before a deadline would only be repeated.
    int64_t ms = (timeoutUs + 999) / 1000;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

SelectEngine::SelectEngine() {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll == -1) abortWithSystemError("epoll_create1");
    SocketUtils::makeWakeupSocketPair(m_wakeupClient, m_wakeupServer);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeupServer;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeupServer, &event) == -1) abortWithSystemError("epoll_ctl");
    m_events.resize(8);
}

SelectEngine::~SelectEngine() {
    ::close(m_epoll);
    ::close(m_wakeupServer);
    if (m_wakeupClient != m_wakeupServer) ::close(m_wakeupClient);
}

void SelectEngine::add(int fd, int ops) {
    if (logLevel() >= 8) log(8, "add " + std::to_string(fd) + " " + std::to_string(ops));
    int& wanted = m_registered[fd];
    int before = wanted;
    wanted |= ops & (READ | WRITE | EXCEPTION);
    applyInterest(fd, before, wanted);
}

void SelectEngine::modify(int fd, int ops) {
    if (logLevel() >= 8) log(8, "modify " + std::to_string(fd) + " " + std::to_string(ops));
    auto it = m_registered.find(fd);
    // modify alone does not register an fd: an unregistered one is never reported.
    if (it == m_registered.end()) return;
    int before = it->second;
    it->second = ops & (READ | WRITE | EXCEPTION);
    applyInterest(fd, before, it->second);
}

void SelectEngine::remove(int fd) {
    auto it = m_registered.find(fd);
    if (logLevel() >= 8) log(8, "remove " + std::to_string(fd));
    if (it == m_registered.end()) return;
    applyInterest(fd, it->second, 0);
    m_refused.erase(fd);
    m_registered.erase(it);
}

void SelectEngine::applyInterest(int fd, int before, int after) {
    if (before == after && !m_refused.count(fd)) return;
    epoll_event event{};
    event.events = epollEventsFor(after);
    event.data.fd = fd;
    int result;
    if (after == 0) {
        // Leaving the fd in epoll with no events would still report errors
        // and hang-ups; a registered fd with no wanted direction is silent.
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        if (result == -1 && (errno == ENOENT || errno == EBADF)) result = 0;
    } else if (before == 0) {
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        if (result == -1 && errno == EEXIST) result = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    } else {
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        // The kernel drops a closed descriptor on its own; a new socket under
        // the same number must be added afresh.
        if (result == -1 && errno == ENOENT) result = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    if (result == 0) {
        m_refused.erase(fd);
        return;
    }
    int code = errno;
    if (logLevel() >= 4) {
        log(4, "epoll_ctl failed for fd " + std::to_string(fd) + " with code " + std::to_string(code) + " (" +
                   systemErrorText(code) + ")");
    }
    if (after != 0) m_refused.insert(fd);
}

std::map<int, int> SelectEngine::wait(int64_t timeoutUs) {
    std::map<int, int> result;
    if (m_registered.empty()) {
        if (logLevel() >= 3) log(3, "SelectEngine::wait called with no fds");
        return result;
    }
    size_t wanted = std::min(m_registered.size() + 1, kMaxEventsPerWait);
    if (m_events.size() < wanted) m_events.resize(wanted);
    int timeoutMs = m_refused.empty() ? timeoutMsFor(timeoutUs) : 0;
    auto capacity = static_cast<int>(m_events.size());
    // A look without waiting first: when something is ready already (the
    // busy case) the dispatcher need not be told of a block that never comes.
    int count = ::epoll_wait(m_epoll, m_events.data(), capacity, 0);
    if (count == 0 && timeoutMs > 0 && !wokenSinceLastWait()) {
        // Either a waker sees the flag and writes the eventfd, or this
        // thread sees its count: never neither (both sequentially
        // consistent).
        m_sleeping.store(true);
        if (!wokenSinceLastWait()) {
            enterBlocking();
            count = ::epoll_wait(m_epoll, m_events.data(), capacity, timeoutMs);
            leaveBlocking();
        }
        m_sleeping.store(false);
    }
    // Whatever woke up to here was for this wait, which returns now: the
    // requests told before those wake-ups are queued ahead of the next cycle.
    m_wakeupsSeen = m_wakeups.load();
    if (count == -1) {
        // A signal handler ran: an early return with nothing ready, as after
        // a wake-up.
        if (errno != EINTR) abortWithSystemError("select");
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = m_events[static_cast<size_t>(i)];
        int fd = event.data.fd;
        if (fd == m_wakeupServer) {
            drainWakeup();
            continue;
        }
        auto it = m_registered.find(fd);
        if (it == m_registered.end()) continue;
        int bits = readyBitsFor(event.events, it->second);
        if (bits != 0) result[fd] |= bits;
    }
    for (int fd : m_refused) {
        auto it = m_registered.find(fd);
        if (it != m_registered.end() && it->second != 0) result[fd] = it->second;
    }
    return result;
}

void SelectEngine::drainWakeup() {
    eventfd_t value;
    // One read resets the counter: every wake-up so far collapses into this one.
    (void)::eventfd_read(m_wakeupServer, &value);
}

bool SelectEngine::wokenSinceLastWait() {
    const uint64_t wakeups = m_wakeups.load();
    if (wakeups == m_wakeupsSeen) return false;
    m_wakeupsSeen = wakeups;
    return true;
}

void SelectEngine::wakeup() {
    m_wakeups.fetch_add(1);
    if (m_sleeping.load()) (void)::eventfd_write(m_wakeupClient, 1);
}

void SelectEngine::flush() {}

SelectEngine* createSelectEngine() {
    return new SelectEngine();
}
