#include "service/BuddyService.h"

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "service/AgentRegistry.h"
#include "service/EventMessages.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace {

constexpr int32_t kDefaultTickPeriodMs = 30000;
constexpr int32_t kMinTickPeriodMs = 30;

// Sibling states as the events name them.
constexpr int kStateOkay = 0;
constexpr int kStateNotInstalled = 1;
constexpr int kStateNotStarted = 2;
constexpr int kStateNoHeartbeat = 3;
constexpr int kStateUndetermined = 5;
constexpr int kStateNoProgress = 6;

constexpr int kDeadBeatsForRestart = 2;
constexpr int kStaleTicksForRestart = 120;

}  // namespace

int64_t BuddyService::tickPeriodMs() {
    return std::max(getConfigIntOr("WindowsService.sibling-check-interval", kDefaultTickPeriodMs), kMinTickPeriodMs);
}

bool BuddyService::ownIsAgent() const {
    return std::string(m_own->serviceName) == agentDescriptor.serviceName;
}

bool BuddyService::heartbeat() {
    return m_watcher.beat();
}

bool BuddyService::siblingPingChanged() {
    return m_watcher.pingChanged();
}

int BuddyService::querySibling() {
    return m_buddy.queryService();
}

int BuddyService::askSiblingStart() {
    return m_buddy.askStart();
}

int BuddyService::askSiblingStop() {
    return m_buddy.askStop();
}

int BuddyService::askSiblingContinue() {
    return m_buddy.askContinue();
}

std::string BuddyService::installFolder() const {
    return getRegistryString("install-dir");
}

void BuddyService::recordState(int state) {
    if (state == m_buddyState) return;
    const bool firstHealthy = state == kStateOkay && m_buddyState == kStateUndetermined;
    m_buddyState = state;
    if (firstHealthy) return;
    switch (state) {
    case kStateOkay: m_eventLog.logEvent(WATCHDOG_SERVICE_OKAY, m_sibling->serviceName, EventLogWriter::kInformation); break;
    case kStateNotInstalled:
        m_eventLog.logEvent(WATCHDOG_SERVICE_NOT_INSTALLED, m_sibling->serviceName, EventLogWriter::kWarning);
        break;
    case kStateNotStarted: m_eventLog.logEvent(WATCHDOG_SERVICE_NOT_STARTED, m_sibling->serviceName, EventLogWriter::kWarning); break;
    case kStateNoHeartbeat:
        m_eventLog.logEvent(WATCHDOG_SERVICE_NO_HEARTBEAT, m_sibling->serviceName, EventLogWriter::kWarning);
        break;
    case kStateNoProgress:
        m_eventLog.logEvent(WATCHDOG_SERVICE_NO_PROGRESS, m_sibling->serviceName, EventLogWriter::kWarning);
        break;
    default: break;
    }
}

BuddyService::BuddyService(const ServiceDescriptor& own, const ServiceDescriptor& sibling,
                           uint32_t acceptedControls)
    : InstallableService(own.serviceName, acceptedControls, &m_eventLog),
      m_eventLog(own.serviceName, sibling.initValueName),
      m_watcher(own.serviceName, sibling.serviceName, &m_eventLog, sibling.pingValueName),
      m_buddy(sibling.serviceName, acceptedControls, &m_eventLog),
      m_own(&own),
      m_sibling(&sibling) {
    setPhase(0);
}

BuddyService::~BuddyService() {
    stopTimers();
}

void BuddyService::setPhase(int phase) {
    setRegistryDword(m_own->initValueName, phase);
}

int BuddyService::Run() {
    setPhase(1);
    const int result = InstallableService::Run();
    setPhase(2);
    return result;
}

void BuddyService::OnStart() {
    setPhase(3);
    m_deadBeats = 0;
    m_liveBeats = 0;
    heartbeat();
    startTimers();
    setPhase(4);
}

void BuddyService::OnStop() {
    setPhase(5);
    stopTimers();
    setPhase(6);
}

void BuddyService::OnPause() {
    setPhase(7);
    stopTimers();
    setPhase(8);
}

void BuddyService::OnContinue() {
    setPhase(9);
    m_deadBeats = 0;
    m_liveBeats = 0;
    startTimers();
    setPhase(10);
}

void BuddyService::OnShutdown() {
    setPhase(11);
    stopTimers();
    setPhase(12);
}

void BuddyService::tick() {
    m_eventLog.logEvent(WATCHDOG_SERVICE_CHECK, m_sibling->serviceName, 0);
    if (heartbeat()) {
        ++m_liveBeats;
        m_deadBeats = 0;
    } else {
        ++m_deadBeats;
        m_liveBeats = 0;
    }
    if (siblingPingChanged()) {
        m_staleTicks = 0;
    } else {
        ++m_staleTicks;
    }

    if (m_deadBeats == 0) {
        if (watchdogNeedsUpgrade()) {
            setRegistryString("watchdog-upgrade-version", getRegistryString("kesto-version"));
            m_eventLog.logEvent(UPGRADE_START, m_sibling->displayName, EventLogWriter::kInformation);
            askSiblingStop();
        }
        if (m_staleTicks == 0) {
            recordState(kStateOkay);
            return;
        }
    }

    switch (querySibling()) {
    case kServiceQueryStopped:
        recordState(kStateNotStarted);
        if (m_startHold > 0) {
            --m_startHold;
            return;
        }
        if (!repairBuddyBinary()) {
            m_startHold = 2;
            return;
        }
        m_deadBeats = 0;
        m_staleTicks = 0;
        m_liveBeats = 0;
        // Left stopped (2) while the sibling is being removed: what the
        // uninstall wants, not a failed start to count or to hold off.
        if (const int started = askSiblingStart(); started != kServiceQueryRunning && started != kServiceQueryStopped) {
            m_startHold = 1;
            // Each side counts the starts it attempted, not the ones its
            // sibling failed.
            const std::string counter = ownIsAgent() ? "agent-service-error-count" : "watchdog-service-error-count";
            // An installation older than the counters starts them at 0.
            std::string ignored;
            if (!config().tryGetString(counter, ignored)) setConfigInt(counter, 0);
            incrementConfigInt(counter);
        }
        break;
    case kServiceQueryRunning:
        if (m_deadBeats >= kDeadBeatsForRestart) {
            recordState(kStateNoHeartbeat);
            askSiblingStop();
        } else if (m_staleTicks >= kStaleTicksForRestart) {
            recordState(kStateNoProgress);
            askSiblingStop();
            m_staleTicks = 0;
        }
        break;
    case kServiceQueryPaused:
        recordState(kStateNotStarted);
        askSiblingContinue();
        break;
    default: recordState(kStateNotInstalled); break;
    }
}

void BuddyService::startTimers() {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_timer.joinable()) return;
    m_timerStop = false;
    std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // One to five seconds of the default period, so that the two services'
    // ticks drift apart.
    const int64_t firstDelay = static_cast<int64_t>(random() % 5 + 1) * tickPeriodMs() / 30;
    m_timer = std::thread([this, firstDelay] { timerLoop(firstDelay); });
}

void BuddyService::stopTimers() {
    std::thread timer;
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_timerStop = true;
        timer = std::move(m_timer);
    }
    m_timerWake.notify_all();
    // Returns only after a running tick has ended.
    if (timer.joinable()) timer.join();
}

void BuddyService::timerLoop(int64_t firstDelayMs) {
    int64_t delay = firstDelayMs;
    const int64_t period = tickPeriodMs();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_timerMutex);
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay + period);
            if (m_timerWake.wait_until(lock, due, [this] { return m_timerStop; })) return;
        }
        try {
            tick();
        } catch (const std::exception& e) {
            // The watch must outlive one bad tick.
            if (logLevel() >= 3) log(3, std::string("Sibling check failed: ") + e.what());
        }
        delay = 0;
    }
}
