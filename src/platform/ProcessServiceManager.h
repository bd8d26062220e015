#pragma once
// Services without systemd: a record file per service in
// serviceRecordFolder(), the running process found through its locked pid
// file and its status file in serviceRunFolder() (ServiceRunFiles.h).
//
// A start launches the recorded executable detached (its own session, no
// terminal, standard streams on /dev/null, a clean signal mask) with
// KESTO_SERVICE_NAME naming the service, and waits until the new process
// holds the service's lock or has ended. A stop sends SIGTERM, but only to a
// process that holds the lock and runs the recorded executable.
//
// A service marked for deletion carries the line "MarkedForDeletion=1" in its
// record, which every process reading the record sees; a start refuses it.
//
// There is no boot hook: a service of start type "automatic" starts when
// something starts it (the installer, the sibling service).

#include "platform/ServiceManager.h"

class ProcessServiceManager : public ServiceManager {
public:
    // How long start waits for the new process to claim its service.
    explicit ProcessServiceManager(int startTimeoutMs = 10000);

    int create(const ServiceRecord& record) override;
    int remove(const std::string& name) override;
    std::optional<ServiceRecord> record(const std::string& name) override;
    int markForDeletion(const std::string& name) override;
    int query(const std::string& name, ServiceStatus& status) override;
    int start(const std::string& name) override;
    int stop(const std::string& name) override;
    std::string kind() const override { return "process"; }

    // Service names are file names here: letters, digits, '-', '_' and '.',
    // not starting with '.', at most 64.
    static bool isValidName(const std::string& name);

private:
    struct StoredRecord {
        ServiceRecord record;
        bool markedForDeletion = false;
    };

    std::string recordPath(const std::string& name) const;
    std::optional<StoredRecord> readRecord(const std::string& name) const;
    int waitForClaim(const std::string& name, int pid) const;
    // SIGTERM (and SIGCONT) to the pid, but only while it runs `binaryPath`.
    static int signalStop(int pid, const std::string& binaryPath);

    int m_startTimeoutMs;
};

// The pid of the detached process, or -errno when it could not be started.
// The process runs `path` with argv[0] = path and the extra environment
// entry `name=value`.
int launchDetached(const std::string& path, const std::string& envName, const std::string& envValue);
