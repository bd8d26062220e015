#pragma once
// The part of each service that watches its sibling: its event log writer,
// the heartbeat, a controller of the sibling service and a timer that ticks
// every 30 seconds (the first tick 31 to 35 seconds after the start). It
// records how far the own service's handlers got as its start-up phase value
// (0 built, 1/2 around Run, 3/4 start, 5/6 stop, 7/8 pause, 9/10 continue,
// 11/12 shutdown).
//
// A tick takes the heartbeat and the sibling's ping value and keeps the
// counts of live and dead beats and stale pings; what to do about a sibling
// that is dead, stalled or stopped is decided by the sibling watch built on
// these counts.

#include "service/EventLogWriter.h"
#include "service/InstallableService.h"
#include "service/ServiceDescriptor.h"
#include "service/ServiceWatcher.h"

#include <condition_variable>
#include <mutex>
#include <thread>

class BuddyService : public InstallableService {
public:
    BuddyService(const ServiceDescriptor& own, const ServiceDescriptor& sibling, uint32_t acceptedControls);
    ~BuddyService() override;

    int Run() override;
    void OnStart() override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;

    EventLogWriter& eventLog() { return m_eventLog; }
    ServiceWatcher& watcher() { return m_watcher; }
    ServiceControl& buddy() { return m_buddy; }
    const ServiceDescriptor& own() const { return *m_own; }
    const ServiceDescriptor& sibling() const { return *m_sibling; }

    // Counts kept by the ticks.
    int liveBeats() const { return m_liveBeats; }
    int deadBeats() const { return m_deadBeats; }
    int staleTicks() const { return m_staleTicks; }

    // One tick of the sibling watch (the timer calls it).
    virtual void tick();

protected:
    void setPhase(int phase);
    void startTimers();
    void stopTimers();

private:
    void timerLoop(int64_t firstDelayMs);

    EventLogWriter m_eventLog;
    ServiceWatcher m_watcher;
    ServiceControl m_buddy;
    const ServiceDescriptor* m_own;
    const ServiceDescriptor* m_sibling;

    std::mutex m_timerMutex;
    std::condition_variable m_timerWake;
    bool m_timerStop = false;
    std::thread m_timer;

    int m_deadBeats = 0;
    int m_liveBeats = 0;
    int m_staleTicks = 0;
};
