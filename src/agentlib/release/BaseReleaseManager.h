#pragma once
// "ReleaseManager", the one actor of the agent process that changes the
// program's own binary. It takes upgrade requests from the upgraders, runs
// one upgrade attempt at a time (download, verify, install), retries failed
// attempts on a timer, gives up after "ReleaseManager.upgrade-tries" when the
// upgrade was demanded, and ends the process with status 41 after a
// successful attempt so that the sibling watch starts the new release. It
// also runs the disk-reserve cycle: every metric interval, outside attempts,
// the reserve file is grown back to "DiskReserve.max-bytes" and its size and
// shortfall are sent to the health monitor.
//
// Install folder layout (Linux names, no suffix): "<link base>" the agent's
// executable, a symbolic link to "<target base>-<version>/<unzip-path>/<target>";
// "<link base>.old" the previous link while it is switched;
// "<link base>-release.conf" the release file of release-file mode;
// "<link base>-reserve.txt" the disk reserve.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/v1/http.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Future.h"
#include "agentlib/runtime_services/NamedTick.h"

class BaseReleaseManager : public Actor {
public:
    using Actor::receive;

    enum class Mode { None, May, Must };

    static Props props(std::string const& target, std::string const& agentExecutable,
                       std::shared_ptr<ActorCell> healthActor);
    BaseReleaseManager(std::string target, const std::string& agentExecutable, ActorRef healthActor);

    // The release manager of the process (empty before it starts).
    static ActorRef instance();

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const ReleaseManagerMessage& message) override;

    // Ends the process at once with `status`.
    virtual void exitProcess(int status);
    // The download child's factory (the HTTP manager).
    virtual Props httpWorkerProps();
    // Put the release and signature URLs of `version` into the request;
    // throw std::invalid_argument for a version or base URL that cannot name one.
    virtual void releaseRequest(HttpRequest& request, const std::string& version);
    virtual void signatureRequest(HttpRequest& request, const std::string& version);
    // One attempt: succeeds once the release of `version` is installed.
    virtual std::shared_ptr<Future> processUpgrade(const std::string& version);

    // Everything the second half of an attempt needs, copied out of the
    // actor when the downloads are asked for.
    struct Attempt {
        std::string version;
        std::string installDir;
        std::string versionFolder;
        std::string target;
        bool linkMode = true;
        std::string linkPath;         // link mode
        std::string releaseFilePath;  // release-file mode
        std::string binaryPath;
        std::string reservePath;
    };
    // The second half of an attempt, when both answers are in: checks,
    // verification, reserve cut, unpack into a temporary folder, rename,
    // link. Throws std::runtime_error with the failure text; the temporary
    // folder is gone by then.
    static MessagePtr upgradeResponse(const Attempt& attempt, const MessagePtr& release, const MessagePtr& signature);
    // Release-file mode: "build-version" of the file at `path` := version.
    static void writeReleaseFile(const std::string& path, const std::string& version);

    // The named timers.
    static constinit inline const NamedTick tryUpgradeTick{"TryUpgrade"};
    static constinit inline const NamedTick upgradeFailedTick{"UpgradeFailed"};
    static constinit inline const NamedTick upgradeCompleteTick{"UpgradeComplete"};
    static constinit inline const NamedTick checkDiskReserveTick{"CheckDiskReserve"};
    static constinit inline const NamedTick scheduleDiskReserveCheckTick{"ScheduleDiskReserveCheck"};

    // Paths in the install folder.
    std::string installPath(const std::string& name) const;
    std::string linkFilePath() const;
    std::string versionFolder(const std::string& version) const;
    std::string binaryPath(const std::string& version) const;
    std::string releaseFilePath() const;
    std::string reservePath() const;

    // For tests.
    Mode mode() const { return m_mode; }
    int32_t triesLeft() const { return m_triesLeft; }
    // Told after the fact, so that a test waits on the step instead of its
    // log line: a try was armed; a reserve check is over (its resize done,
    // or put off behind an attempt).
    virtual void tryArmed() {}
    virtual void reserveCheckOver() {}

private:
    void scheduleTry();
    void armTry(int32_t delayMs);
    void tryUpgrade();
    void upgradeComplete();
    void checkDiskReserve();
    MessagePtr buildDownloadRequest(bool signature, const std::string& version);

    std::string m_target;
    std::string m_linkBase;
    std::string m_exePath;
    ActorRef m_healthActor;
    ActorRef m_httpWorker;
    Mode m_mode = Mode::None;
    bool m_tryScheduled = false;
    std::string m_releaseBaseUrl;
    std::string m_version;
    int32_t m_triesLeft = 0;
    bool m_attemptInProgress = false;
    // Set when the manager stops: a reserve growth still running gives up
    // rather than hold the process's end for the rest of its writes.
    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
    ActorRef m_requester;

    static std::mutex s_instanceMutex;
    static ActorRef m_instance;
};
