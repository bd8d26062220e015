#pragma once
// The part of each service that watches its sibling: its event log writer,
// the heartbeat, a controller of the sibling service and a timer that ticks
// every 30 seconds (the first tick 31 to 35 seconds after the start). It
// records how far the own service's handlers got as its start-up phase value
// (0 built, 1/2 around Run, 3/4 start, 5/6 stop, 7/8 pause, 9/10 continue,
// 11/12 shutdown).
//
// A tick takes the heartbeat and the sibling's ping value and keeps the
// counts of live and dead beats and stale pings; from them and the sibling's
// service state it records the sibling's state (an event on each change) and
// asks the sibling to start, continue or stop. Before it starts a stopped
// sibling it puts the sibling's executable in place (BuddyRepair.cpp). The
// watch never kills a process; a hung sibling is asked to stop on one tick
// and started on a later one.
//
// The tick period is "WindowsService.sibling-check-interval" (30000 ms); the
// first tick comes one to five thirtieths of a period later than that.

#include "service/EventLogWriter.h"
#include "service/InstallableService.h"
#include "service/ServiceDescriptor.h"
#include "service/ServiceWatcher.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    int buddyState() const { return m_buddyState; }
    int startHold() const { return m_startHold; }
    bool ownIsAgent() const;

    // One tick of the sibling watch (the timer calls it).
    virtual void tick();

    // Puts the sibling's executable in place for a start: a pending, signed
    // replacement; else on the agent the watchdog re-pointed at the agent's
    // own release; else on the watchdog an agent executable that cannot
    // start (missing, dangling, not a program) restored from its backup or
    // the watchdog's own executable. On the watchdog a refused replacement
    // is dropped and the repair goes on. False (with UPGRADE_ERROR written)
    // when that failed.
    virtual bool repairBuddyBinary();
    // True on the agent when the watchdog is to be moved onto the agent's
    // release: 30 live beats in a row, no self-upgrade under way, and the
    // two executables resolve to different files whose digests differ (or
    // cannot be taken).
    virtual bool watchdogNeedsUpgrade();
    bool buddyUpToDate();
    // Both executables resolve to the same absolute path; false on errors.
    bool samePaths();
    // The resolved files' SHA-256 digests differ; also true when either
    // cannot be taken (logged).
    bool hashesDiffer();

    // The tick period in ms ("WindowsService.sibling-check-interval").
    static int64_t tickPeriodMs();

protected:
    void setPhase(int phase);
    void startTimers();
    void stopTimers();
    // Called first when a stop or shutdown arrives: from then on the sibling
    // is not checked, nor started again. One that ends first while this
    // service shuts down would otherwise be started anew, and outlive a stop
    // meant for both.
    void stopWatchingSibling() { stopTimers(); }

    // The sibling as the tick sees it; tests replace these.
    virtual bool heartbeat();
    virtual bool siblingPingChanged();
    virtual int querySibling();
    virtual int askSiblingStart();
    virtual int askSiblingStop();
    virtual int askSiblingContinue();

    // The install folder ("install-dir" of the main key), read at each use.
    virtual std::string installFolder() const;

    void recordState(int state);
    void logStepError(const std::string& step);

private:
    void timerLoop(int64_t firstDelayMs);
    bool swapInReplacement(const std::string& replacement);
    bool pointWatchdogAtOwnRelease();
    bool restoreAgentExecutable();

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
    int m_buddyState = 5;
    int m_startHold = 0;
};

// The SHA-256 digest of a file, read in blocks of 8192 bytes. Throws
// SystemError when it cannot be read.
std::vector<unsigned char> fileSha256(const std::string& path);
// The same, remembered per path while the file's identity, size and
// modification time stay the same.
std::vector<unsigned char> cachedSha256(const std::string& path);
