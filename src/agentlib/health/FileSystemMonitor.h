#pragma once
// Checks, over and over, that the agent can make a folder and write a file
// below its install folder, and tells its parent (the health reporter) the
// outcome of the last check every metric interval.

#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

class FileSystemMonitor : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> parent);
    explicit FileSystemMonitor(ActorRef parent);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;

    // One check: make the test folder and file below the scratch folder,
    // write the file, remove the scratch folder. False (with a warning) on
    // any failure.
    static bool checkFileSystem();

    static constinit inline const NamedTick CheckFileSystemPermissions{"CheckFileSystemPermissions"};
    static constinit inline const NamedTick ReportHealthMetrics{"ReportHealthMetrics"};

private:
    void sendMetric();

    ActorRef m_parent;
    int m_result;
};
