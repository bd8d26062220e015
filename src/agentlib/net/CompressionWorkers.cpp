#include "agentlib/net/CompressionWorkers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// How much less the compression threads weigh than the threads that read
// sockets. Compression is batch work whose frames may leave a little later;
// a socket not read in time loses datagrams. On a busy host the kernel then
// gives the readers the processor first, and compression the rest.
constexpr int kLowerPriority = 5;

void lowerThisThreadsPriority() {
    // Linux keeps the nice value per thread: this thread alone.
    const auto thread = static_cast<id_t>(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0) return;
    // Refused (a limit on the priority): the thread keeps its own.
    (void)setpriority(PRIO_PROCESS, thread, std::min(now + kLowerPriority, 19));
}

}  // namespace

CompressionWorkers& CompressionWorkers::shared() {
    static CompressionWorkers workers(defaultThreads());
    return workers;
}

size_t CompressionWorkers::defaultThreads() {
    const size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(processors / 2, 1, 4);
}

CompressionWorkers::CompressionWorkers(size_t threads) : m_size(std::max<size_t>(1, threads)) {}

CompressionWorkers::~CompressionWorkers() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void CompressionWorkers::submit(Task task) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tasks.push_back(std::move(task));
        // Threads start as work first needs them, so a process that never
        // forwards keeps none.
        if (m_threads.size() < m_size && m_threads.size() < m_tasks.size()) {
            m_threads.emplace_back([this] { run(); });
        }
    }
    m_wake.notify_one();
}

void CompressionWorkers::run() {
    lowerThisThreadsPriority();
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        // Queued work is finished before the pool goes: each task ends by
        // telling its forwarder, which checks whether it is still there.
        if (m_tasks.empty()) return;
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}
