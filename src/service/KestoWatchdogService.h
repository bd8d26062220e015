#pragma once
// The watchdog service: the watchdog process's logging and configuration,
// and its actor system (root actor WDRoot) between its start and its stop.

#include "service/KestoService.h"

class KestoWatchdogService : public KestoService {
public:
    // Throws what building the configuration throws.
    KestoWatchdogService(const ServiceDescriptor& own, const ServiceDescriptor& sibling);

    void OnStart() override;
    void OnStop() override;
    void OnShutdown() override;
};

void initWatchdogLogging();
void startWatchdogSystem();
void stopWatchdogSystem();
void awaitWatchdogSystem();
void logToWatchdogMessage(const std::string& reason, const std::string& line);
