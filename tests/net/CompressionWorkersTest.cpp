#include "agentlib/net/CompressionWorkers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

// Compression gives way to the threads that read sockets: a worker runs
// below the priority of the thread that made the pool (unless that one is
// already at the bottom), and every task runs.
TEST(CompressionWorkersTest, TasksRunBelowTheCallersPriority) {
    const int caller = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    std::mutex lock;
    std::condition_variable ran;
    int done = 0;
    std::vector<int> priorities;
    {
        CompressionWorkers workers(3);
        for (int i = 0; i < 9; ++i) {
            workers.submit([&] {
                const int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
                std::lock_guard<std::mutex> guard(lock);
                priorities.push_back(mine);
                ++done;
                ran.notify_all();
            });
        }
        std::unique_lock<std::mutex> guard(lock);
        ran.wait(guard, [&] { return done == 9; });
    }
    ASSERT_EQ(priorities.size(), 9u);
    for (int p : priorities) {
        if (caller < 19) {
            EXPECT_GT(p, caller);
        } else {
            EXPECT_EQ(p, 19);
        }
    }
}

}  // namespace
