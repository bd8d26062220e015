#include "agentlib/proxy/ExchangeDeadline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/SystemTimer.h"

struct ExchangeDeadline::Watch : TimerTask {
    explicit Watch(int fd) : fd(fd) {}

    void run() override {
        std::lock_guard<std::mutex> guard(lock);
        if (fd < 0) return;
        passed.store(true);
        // On the socket, not the descriptor: the worker's own descriptor
        // sees the end of the connection as well.
        ::shutdown(fd, SHUT_RDWR);
    }

    void release() {
        cancel();
        std::lock_guard<std::mutex> guard(lock);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::mutex lock;
    int fd;
    std::atomic<bool> passed{false};
};

ExchangeDeadline::~ExchangeDeadline() { disarm(); }

void ExchangeDeadline::arm(int fd, int64_t afterMs) {
    disarm();
    SystemTimer* timer = ActorCell::timer();
    if (timer == nullptr || fd < 0) return;
    const int copy = ::dup(fd);
    if (copy < 0) return;
    m_watch = std::make_shared<Watch>(copy);
    m_dueUs = timer->nowUs() + std::max<int64_t>(afterMs, 0) * 1000;
    timer->schedule(m_watch, m_dueUs);
}

void ExchangeDeadline::disarm() {
    if (!m_watch) return;
    m_watch->release();
    m_watch.reset();
}

bool ExchangeDeadline::passed() const { return m_watch && m_watch->passed.load(); }

int64_t ExchangeDeadline::remainingMs(int64_t fallbackMs) const {
    SystemTimer* timer = ActorCell::timer();
    if (!m_watch || timer == nullptr) return fallbackMs;
    return std::max<int64_t>((m_dueUs - timer->nowUs() + 999) / 1000, 0);
}
