// The timer thread on its own: when tasks that fall due close together share
// a wake-up, and that none runs before its due time or after its slack.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agentlib/actor/SystemTimer.h"

namespace {

constexpr std::chrono::seconds kHangGuard{60};

struct TaskRun {
    std::string name;
    int64_t atUs;
    bool operator==(const TaskRun& other) const { return name == other.name && atUs == other.atUs; }
};

std::ostream& operator<<(std::ostream& out, const TaskRun& run) { return out << run.name << "@" << run.atUs; }

// Every run, with the clock's time it ran at.
class RunLog {
public:
    void add(TaskRun run) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_runs.push_back(std::move(run));
        m_changed.notify_all();
    }
    bool waitForCount(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_runs.size() >= count; });
    }
    std::vector<TaskRun> runs() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_runs;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<TaskRun> m_runs;
};

// Records its run; a periodic one schedules itself again `periodMs` later,
// as an actor's tick does from its handler, `repeats` times.
class StampTask : public TimerTask, public std::enable_shared_from_this<StampTask> {
public:
    StampTask(std::string name, SystemTimer& timer, RunLog& log, int64_t periodMs = 0, int repeats = 0)
        : m_name(std::move(name)), m_timer(timer), m_log(log), m_periodMs(periodMs), m_repeats(repeats) {}
    void run() override {
        // Scheduled again before the run is recorded: a test that saw the
        // run may move the clock on.
        const int64_t now = m_timer.nowUs();
        if (m_repeats-- > 0) m_timer.schedule(shared_from_this(), now + m_periodMs * 1000);
        m_log.add(TaskRun{m_name, now});
    }

private:
    std::string m_name;
    SystemTimer& m_timer;
    RunLog& m_log;
    int64_t m_periodMs;
    int m_repeats;
};

class SystemTimerTest : public ::testing::Test {
protected:
    int64_t msAfterStart(int64_t ms) const { return m_startUs + ms * 1000; }

    // Moves the clock to `atUs` (whole milliseconds) and waits until the
    // thread has run `runsBy` tasks in all.
    void advanceTo(int64_t atUs, size_t runsBy) {
        m_clock->advanceMs((atUs - m_clock->nowUs()) / 1000);
        ASSERT_TRUE(m_log.waitForCount(runsBy));
    }

    std::shared_ptr<ManualTimerClock> m_clock = std::make_shared<ManualTimerClock>();
    const int64_t m_startUs = m_clock->nowUs();
    SystemTimer m_timer{m_clock};
    RunLog m_log;
};

struct Scheduled {
    const char* name;
    int64_t atMs;   // when it is scheduled
    int64_t dueMs;  // when it falls due
};

struct CoalescingCase {
    const char* what;
    std::vector<Scheduled> tasks;  // in the order of `atMs`
    std::vector<std::pair<const char*, int64_t>> runsMs;
};

TEST_F(SystemTimerTest, TasksDueCloseTogetherShareAWakeUpWithinEachOnesSlack) {
    const std::vector<CoalescingCase> cases = {
        {"a lone long task runs on time", {{"a", 0, 5000}}, {{"a", 5000}}},
        {"the first waits for one due within its slack (5 s: 156 ms)",
         {{"a", 0, 5000}, {"b", 0, 5100}},
         {{"a", 5100}, {"b", 5100}}},
        {"one due beyond the slack is not waited for", {{"a", 0, 5000}, {"b", 0, 5200}}, {{"a", 5000}, {"b", 5200}}},
        {"under a second nothing waits", {{"a", 0, 500}, {"b", 0, 510}}, {{"a", 500}, {"b", 510}}},
        {"the earliest latest run time bounds the shared wake-up",
         {{"a", 0, 5000}, {"b", 0, 5150}, {"c", 0, 5300}},
         {{"a", 5150}, {"b", 5150}, {"c", 5300}}},
        {"a long delay's slack is at most a second",
         {{"a", 0, 40000}, {"b", 0, 40999}, {"c", 0, 41001}},
         {{"a", 40999}, {"b", 40999}, {"c", 41001}}},
        {"a short task scheduled later takes the due ones with it at its due time",
         {{"a", 0, 5000}, {"b", 0, 5100}, {"c", 4600, 5050}},
         {{"a", 5050}, {"c", 5050}, {"b", 5100}}},
        {"a task scheduled for now runs everything already due",
         {{"a", 0, 5000}, {"b", 0, 5100}, {"c", 5020, 5020}},
         {{"a", 5020}, {"c", 5020}, {"b", 5100}}},
    };
    for (const CoalescingCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
        const int64_t start = clock->nowUs();
        SystemTimer timer(clock);
        RunLog log;
        // The clock stops at every scheduling time and every expected run
        // time; at each stop the runs expected by then must have happened.
        std::set<int64_t> stopsMs;
        for (const Scheduled& task : c.tasks) stopsMs.insert(task.atMs);
        for (const auto& run : c.runsMs) stopsMs.insert(run.second);
        for (int64_t atMs : stopsMs) {
            clock->advanceMs(start / 1000 + atMs - clock->nowUs() / 1000);
            for (const Scheduled& task : c.tasks) {
                if (task.atMs == atMs) {
                    timer.schedule(std::make_shared<StampTask>(task.name, timer, log), start + task.dueMs * 1000);
                }
            }
            size_t runsBy = 0;
            for (const auto& run : c.runsMs) runsBy += run.second <= atMs;
            ASSERT_TRUE(log.waitForCount(runsBy)) << atMs;
        }
        std::vector<TaskRun> expected;
        for (const auto& [name, atMs] : c.runsMs) expected.push_back(TaskRun{name, start + atMs * 1000});
        EXPECT_EQ(log.runs(), expected);
        EXPECT_EQ(timer.pending(), 0u);
        // Whatever the plan: never before the due time, never past the slack.
        for (const TaskRun& run : log.runs()) {
            for (const Scheduled& task : c.tasks) {
                if (run.name != task.name) continue;
                const int64_t dueUs = start + task.dueMs * 1000;
                EXPECT_GE(run.atUs, dueUs) << run;
                EXPECT_LE(run.atUs, dueUs + SystemTimer::slackUs((task.dueMs - task.atMs) * 1000)) << run;
            }
        }
    }
}

TEST_F(SystemTimerTest, SlackIsNoneUnderASecondThenAThirtySecondOfTheDelayUpToASecond) {
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 0}, {999'999, 0}, {1'000'000, 31'250}, {5'000'000, 156'250}, {32'000'000, 1'000'000}, {3'600'000'000, 1'000'000},
    };
    for (const auto& [delayUs, slackUs] : cases) EXPECT_EQ(SystemTimer::slackUs(delayUs), slackUs) << delayUs;
}

// Periodic ticks of one period that met once are scheduled again at nearly
// the same moment and go on sharing their wake-ups, a period apart.
TEST_F(SystemTimerTest, PeriodicTasksThatMetOnceKeepMeeting) {
    m_timer.scheduleAfterMs(std::make_shared<StampTask>("metrics", m_timer, m_log, 5000, 2), 5000);
    m_timer.scheduleAfterMs(std::make_shared<StampTask>("report", m_timer, m_log, 5000, 2), 5100);
    std::vector<TaskRun> expected;
    for (int64_t atMs : {5100, 10100, 15100}) {
        ASSERT_EQ(m_timer.nextRunUs(), msAfterStart(atMs));
        advanceTo(msAfterStart(atMs), expected.size() + 2);
        expected.push_back(TaskRun{"metrics", msAfterStart(atMs)});
        expected.push_back(TaskRun{"report", msAfterStart(atMs)});
    }
    EXPECT_EQ(m_log.runs(), expected);
    EXPECT_EQ(m_timer.pending(), 0u);
}

TEST_F(SystemTimerTest, ACancelledTaskInASharedWakeUpIsDroppedAndTheOthersRun) {
    auto dropped = std::make_shared<StampTask>("dropped", m_timer, m_log);
    m_timer.scheduleAfterMs(dropped, 5000);
    m_timer.scheduleAfterMs(std::make_shared<StampTask>("kept", m_timer, m_log), 5100);
    dropped->cancel();
    advanceTo(msAfterStart(5100), 1);
    EXPECT_EQ(m_log.runs(), (std::vector<TaskRun>{{"kept", msAfterStart(5100)}}));
    EXPECT_EQ(m_timer.pending(), 0u);
}

// On the steady clock the thread sleeps on a timerfd: an earlier task
// scheduled while it sleeps towards a later one moves its wake-up, and no
// task runs before its due time.
TEST(SteadySystemTimerTest, AnEarlierTaskScheduledWhileTheThreadSleepsRunsWhenDue) {
    SystemTimer timer;
    RunLog log;
    timer.scheduleAfterMs(std::make_shared<StampTask>("hour", timer, log), 3'600'000);
    const int64_t dueUs = timer.nowUs() + 20'000;
    timer.schedule(std::make_shared<StampTask>("soon", timer, log), dueUs);
    ASSERT_TRUE(log.waitForCount(1));
    std::vector<TaskRun> runs = log.runs();
    EXPECT_EQ(runs[0].name, "soon");
    EXPECT_GE(runs[0].atUs, dueUs);
    // A cancel drops the hour; the thread takes new tasks after it.
    timer.cancel();
    EXPECT_EQ(timer.pending(), 0u);
    timer.scheduleAfterMs(std::make_shared<StampTask>("after cancel", timer, log), 1);
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.runs()[1].name, "after cancel");
}

}  // namespace
