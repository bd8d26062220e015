#include "service/BuddyService.h"

#include "service/AgentRegistry.h"
#include "service/EventMessages.h"

#include <chrono>
#include <random>

namespace {

constexpr int64_t kTickPeriodMs = 30000;

}  // namespace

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
    m_watcher.beat();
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
    if (m_watcher.beat()) {
        ++m_liveBeats;
        m_deadBeats = 0;
    } else {
        ++m_deadBeats;
        m_liveBeats = 0;
    }
    if (m_watcher.pingChanged()) {
        m_staleTicks = 0;
    } else {
        ++m_staleTicks;
    }
}

void BuddyService::startTimers() {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_timer.joinable()) return;
    m_timerStop = false;
    std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int64_t firstDelay = static_cast<int64_t>(random() % 5 + 1) * 1000;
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
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_timerMutex);
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay + kTickPeriodMs);
            if (m_timerWake.wait_until(lock, due, [this] { return m_timerStop; })) return;
        }
        tick();
        delay = 0;
    }
}
