#pragma once
// The agent service: sets up the agent process's logging and configuration
// when built, and runs the agent's actor system (root actor Root) between
// its start and its stop. Also runs that system in the console (-agent) and
// the diagnostic shell's system (-shell, -cmd).

#include "service/KestoService.h"

class KestoAgentService : public KestoService {
public:
    // Throws what building the configuration throws (StorageException when
    // the registry lacks log-dir or install-dir).
    KestoAgentService(const ServiceDescriptor& own, const ServiceDescriptor& sibling);

    void OnStart() override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;

    // Returns when the actor system has ended.
    void runConsole();
};

void initAgentLogging();
void startAgentSystem();
void runShellSystem(const std::string& commands);
void stopAgentSystem();
void awaitAgentSystem();
void logToAgentMessage(const std::string& reason, const std::string& line);
