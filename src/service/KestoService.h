#pragma once
// The common base of the agent and the watchdog service: both accept stop,
// shutdown and power events (never pause or continue), and count the
// machine's suspends and resumes.

#include "service/BuddyService.h"

constexpr uint32_t kKestoAcceptedControls = kAcceptStop | kAcceptShutdown | kAcceptPowerEvent;  // 69

class KestoService : public BuddyService {
public:
    KestoService(const ServiceDescriptor& own, const ServiceDescriptor& sibling);

    void OnPowerEvent(uint32_t control, uint32_t eventType, void* eventData) override;

    // Event 1000 {"succeeded", operation}, type 0: a debug line in the log only.
    void logSucceeded(const std::string& operation);
};

// Waits for the actor system to end, then for the blocking work it left
// running (a future's function writing the disk reserve, a thread detached
// from its pool): the process's static objects are destroyed at exit, under
// any thread still at work. The wait is bounded, so a thread stuck in a
// system call cannot keep a stopped service alive.
void awaitServiceSystem();
