#pragma once
// The threads that deflate the cluster forwarders' frames, once per process
// and shared by every forwarder. A batch of flows or syslog messages takes
// far longer to compress than to gather (three quarters of a flow
// datagram's path is deflate), so the forwarders hand the blocks of each
// frame to these threads and stay free for their intake, and a large frame
// is compressed on several cores at once. Plain threads, not a dispatcher:
// a task runs to its end without ever waiting, and the pool's size is fixed.
//
// Tasks run in the order they were given, each on whichever thread is free;
// they must not throw. The threads start with the first task and are joined
// when the process's statics go.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CompressionWorkers {
public:
    using Task = std::function<void()>;

    // The process's pool.
    static CompressionWorkers& shared();

    // Half the machine's processors, at least one and at most four: enough
    // to keep up with a datagram socket at full speed, while the collectors
    // and the link keep cores of their own.
    static size_t defaultThreads();

    explicit CompressionWorkers(size_t threads);
    ~CompressionWorkers();
    CompressionWorkers(const CompressionWorkers&) = delete;
    CompressionWorkers& operator=(const CompressionWorkers&) = delete;

    void submit(Task task);
    size_t threads() const { return m_size; }

private:
    void run();

    const size_t m_size;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};
