#include "platform/ProcessServiceManager.h"
#include "platform/ServiceRunFiles.h"
#include "platform/ServiceStatusSink.h"
#include "platform/SystemdServiceManager.h"
#include "ServiceTestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This test program doubles as the service the process back-end starts:
// started with KESTO_TEST_FAKE_SERVICE and KESTO_SERVICE_NAME it claims the
// service, reports RUNNING, waits for SIGTERM, reports STOPPED with exit
// code 7 and ends with status 0 (3 when the claim fails). With
// KESTO_TEST_FAKE_SERVICE_MARKS_ITSELF it first marks its service for
// deletion.
[[maybe_unused]] const bool kRunsAsFakeService = [] {
    const char* fake = std::getenv("KESTO_TEST_FAKE_SERVICE");
    const char* name = std::getenv(kServiceNameVariable);
    if (fake == nullptr || name == nullptr) return false;
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    ::sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // An uninstall that begins while this service comes up.
    if (std::getenv("KESTO_TEST_FAKE_SERVICE_MARKS_ITSELF") != nullptr) ProcessServiceManager().markForDeletion(name);
    ServiceInstanceLock lock;
    std::string errorText;
    if (lock.acquire(name, errorText) != 0) ::_exit(3);
    ServiceStatus status;
    status.state = kServiceRunning;
    status.pid = ::getpid();
    writeServiceStatusFile(name, status);
    int signal = 0;
    ::sigwait(&stopSignals, &signal);
    status.state = kServiceStopped;
    status.exitCode = 7;
    writeServiceStatusFile(name, status);
    ::_exit(0);
}();

std::string selfPath() {
    return std::filesystem::canonical("/proc/self/exe").string();
}

class ProcessServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KESTO_TEST_FAKE_SERVICE", "1", 1); }
    void TearDown() override {
        // Whatever a failed case left running is stopped and reaped here.
        if (auto pid = runningServicePid("KestoTest")) {
            if (*pid != ::getpid()) {
                ::kill(*pid, SIGKILL);
                reapProcess(*pid);
            }
        }
        ::unsetenv("KESTO_TEST_FAKE_SERVICE");
    }
    // The service starts, and ends on its stop.
    void startsAndStops() {
        ASSERT_EQ(m_manager.start("KestoTest"), 0);
        const auto pid = runningServicePid("KestoTest");
        ASSERT_TRUE(pid);
        ASSERT_EQ(m_manager.stop("KestoTest"), 0);
        EXPECT_EQ(reapProcess(*pid), 0);
    }
    ServiceRecord testRecord(const std::string& binary) {
        ServiceRecord record;
        record.name = "KestoTest";
        record.binaryPath = binary;
        record.displayName = "Kesto Test";
        record.description = "A service of the tests\twith a tab";
        return record;
    }
    ServiceTestFolders m_folders;
    ProcessServiceManager m_manager;
};

TEST_F(ProcessServiceManagerTest, RecordsAreCreatedOnceAndRemoved) {
    const ServiceRecord record = testRecord(selfPath());
    EXPECT_EQ(m_manager.create(record), 0);
    EXPECT_EQ(m_manager.create(record), EEXIST);
    const auto read = m_manager.record("KestoTest");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->binaryPath, record.binaryPath);
    EXPECT_EQ(read->displayName, "Kesto Test");
    EXPECT_EQ(read->description, record.description);
    EXPECT_EQ(read->startType, 2);
    EXPECT_EQ(m_manager.remove("KestoTest"), 0);
    EXPECT_EQ(m_manager.remove("KestoTest"), ENOENT);
    ServiceStatus status;
    EXPECT_EQ(m_manager.query("KestoTest", status), ENOENT);
    EXPECT_EQ(m_manager.start("KestoTest"), ENOENT);
    EXPECT_EQ(m_manager.stop("KestoTest"), ENOENT);
}

TEST_F(ProcessServiceManagerTest, RefusesNamesAndPathsThatCannotBeStoredSafely) {
    for (const std::string name : {"", "../KestoTest", "a/b", ".hidden", "bad name", "line\nbreak"}) {
        ServiceRecord record = testRecord(selfPath());
        record.name = name;
        EXPECT_EQ(m_manager.create(record), EINVAL) << name;
        EXPECT_FALSE(m_manager.record(name)) << name;
    }
    for (const std::string path : {"", "relative/KestoService", "/opt/kesto/Kesto\nService"}) {
        EXPECT_EQ(m_manager.create(testRecord(path)), EINVAL) << path;
    }
}

TEST_F(ProcessServiceManagerTest, StartsQueriesAndStopsTheServiceProcess) {
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    ServiceStatus status;
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);

    ASSERT_EQ(m_manager.start("KestoTest"), 0);
    const auto pid = runningServicePid("KestoTest");
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, ::getpid());
    EXPECT_TRUE(waitFor([&] { return m_manager.query("KestoTest", status) == 0 && status.state == kServiceRunning; }));
    EXPECT_EQ(status.pid, *pid);
    EXPECT_EQ(m_manager.start("KestoTest"), EALREADY);

    ASSERT_EQ(m_manager.stop("KestoTest"), 0);
    EXPECT_EQ(reapProcess(*pid), 0);
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
    EXPECT_EQ(status.exitCode, 7u);
    EXPECT_EQ(status.pid, 0);
    EXPECT_EQ(m_manager.stop("KestoTest"), ESRCH);
}

// An uninstall marks both services before it stops them: a marked service
// is started by no one any more, yet can still be looked at and stopped, and
// its mark goes with its record.
TEST_F(ProcessServiceManagerTest, AMarkedServiceRefusesStartsButCanBeQueriedAndStopped) {
    EXPECT_EQ(m_manager.markForDeletion("KestoTest"), ENOENT);
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    ASSERT_EQ(m_manager.start("KestoTest"), 0);
    const auto pid = runningServicePid("KestoTest");
    ASSERT_TRUE(pid);
    ASSERT_EQ(m_manager.markForDeletion("KestoTest"), 0);
    EXPECT_EQ(m_manager.markForDeletion("KestoTest"), 0);
    const auto read = m_manager.record("KestoTest");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->binaryPath, selfPath());
    EXPECT_EQ(read->description, testRecord(selfPath()).description);
    ServiceStatus status;
    EXPECT_TRUE(waitFor([&] { return m_manager.query("KestoTest", status) == 0 && status.state == kServiceRunning; }));
    EXPECT_EQ(status.pid, *pid);
    EXPECT_EQ(m_manager.start("KestoTest"), EIDRM);

    ASSERT_EQ(m_manager.stop("KestoTest"), 0);
    EXPECT_EQ(reapProcess(*pid), 0);
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
    EXPECT_EQ(status.exitCode, 7u);
    EXPECT_EQ(m_manager.start("KestoTest"), EIDRM);
    EXPECT_FALSE(runningServicePid("KestoTest"));
    // Nor installed over while its removal is unfinished: it would stay
    // marked, and never start.
    EXPECT_EQ(m_manager.create(testRecord(selfPath())), EIDRM);

    // Installed anew, the service starts again.
    ASSERT_EQ(m_manager.remove("KestoTest"), 0);
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    startsAndStops();
}

// A record written by hand (as the run script writes them) may end without
// a line break: the mark still stands on a line of its own.
TEST_F(ProcessServiceManagerTest, AHandWrittenRecordIsMarkedAsWell) {
    std::filesystem::create_directories(serviceRecordFolder());
    std::ofstream(serviceRecordFolder() + "/KestoTest.service") << "BinaryPath=" << selfPath() << "\nStartType=3";
    ASSERT_EQ(m_manager.markForDeletion("KestoTest"), 0);
    EXPECT_EQ(m_manager.start("KestoTest"), EIDRM);
    const auto read = m_manager.record("KestoTest");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->startType, 3);
}

// The uninstall may look for a running process while one is still coming
// up, and remove the record under it: a start that finds its service marked
// once the process holds the name stops that process again.
TEST_F(ProcessServiceManagerTest, AStartOverTakenByTheMarkStopsItsProcess) {
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    ::setenv("KESTO_TEST_FAKE_SERVICE_MARKS_ITSELF", "1", 1);
    const int started = m_manager.start("KestoTest");
    ::unsetenv("KESTO_TEST_FAKE_SERVICE_MARKS_ITSELF");
    EXPECT_EQ(started, EIDRM);
    EXPECT_TRUE(waitFor([] { return liveChildProcesses().empty(); }));
    ServiceStatus status;
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
    EXPECT_EQ(status.exitCode, 7u);  // it ended on the stop request
}

TEST_F(ProcessServiceManagerTest, SecondCopyOfARunningServiceEndsAtOnce) {
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    ASSERT_EQ(m_manager.start("KestoTest"), 0);
    const auto first = runningServicePid("KestoTest");
    ASSERT_TRUE(first);
    const int second = launchDetached(selfPath(), kServiceNameVariable, "KestoTest");
    ASSERT_GT(second, 0);
    EXPECT_EQ(reapProcess(second), 3);
    EXPECT_EQ(runningServicePid("KestoTest"), first);
    ASSERT_EQ(m_manager.stop("KestoTest"), 0);
    EXPECT_EQ(reapProcess(*first), 0);
}

TEST_F(ProcessServiceManagerTest, KilledServiceReadsAsStopped) {
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    ASSERT_EQ(m_manager.start("KestoTest"), 0);
    const auto pid = runningServicePid("KestoTest");
    ASSERT_TRUE(pid);
    ServiceStatus status;
    ASSERT_TRUE(waitFor([&] { return m_manager.query("KestoTest", status) == 0 && status.state == kServiceRunning; }));
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(reapProcess(*pid), 128 + SIGKILL);
    // The pid file and the RUNNING report stay behind; the lock does not.
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
    EXPECT_EQ(m_manager.stop("KestoTest"), ESRCH);
    // And it can be started again.
    startsAndStops();
}

TEST_F(ProcessServiceManagerTest, ClaimWaitsOutAProcessThatOnlyAsksWhetherItRuns) {
    // The service manager asks every few milliseconds while a service starts
    // (a shared lock on the pid file for a moment); an asker that is put to
    // sleep mid-question holds it longer. The service must not take that for
    // a second copy of itself and end.
    std::string errorText;
    ASSERT_EQ(prepareServiceRunFolder(errorText), 0) << errorText;
    const int question = ::open(servicePidPath("KestoTest").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(question, 0);
    ASSERT_EQ(::flock(question, LOCK_SH), 0);
    std::thread answered([question] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(question);
    });
    ServiceInstanceLock lock;
    EXPECT_EQ(lock.acquire("KestoTest", errorText), 0) << errorText;
    answered.join();
    EXPECT_EQ(runningServicePid("KestoTest"), ::getpid());
}

TEST_F(ProcessServiceManagerTest, StopSignalsOnlyTheRecordedExecutable) {
    // This process holds the service's claim, but the record names another
    // program: a pid handed out again must never be signalled.
    ASSERT_EQ(m_manager.create(testRecord("/bin/sh")), 0);
    ServiceInstanceLock lock;
    std::string errorText;
    ASSERT_EQ(lock.acquire("KestoTest", errorText), 0) << errorText;
    EXPECT_EQ(m_manager.stop("KestoTest"), EPERM);
    ServiceStatus status;
    ASSERT_EQ(m_manager.query("KestoTest", status), 0);
    EXPECT_EQ(status.state, kServiceStartPending);
    EXPECT_EQ(status.pid, ::getpid());
}

// The sibling's repair moves a service's executable aside to put a link to
// its own release in its place. A process started from the file just before
// runs on from "<name>.old", and is still the service's to stop: refusing
// it left the service running past an uninstall.
TEST_F(ProcessServiceManagerTest, StopReachesAServiceWhoseExecutableWasMovedAside) {
    const std::string binary = m_folders.folder() + "/KestoTestService";
    std::error_code linked;
    std::filesystem::create_hard_link(selfPath(), binary, linked);
    if (linked) std::filesystem::copy_file(selfPath(), binary);
    ASSERT_EQ(m_manager.create(testRecord(binary)), 0);
    ASSERT_EQ(m_manager.start("KestoTest"), 0);
    const auto pid = runningServicePid("KestoTest");
    ASSERT_TRUE(pid);
    std::filesystem::rename(binary, binary + ".old");
    std::filesystem::create_symlink(selfPath(), binary);
    ASSERT_EQ(m_manager.stop("KestoTest"), 0);
    EXPECT_EQ(reapProcess(*pid), 0);
}

TEST_F(ProcessServiceManagerTest, StartOfAMissingExecutableFails) {
    ASSERT_EQ(m_manager.create(testRecord(m_folders.folder() + "/no-such-binary")), 0);
    EXPECT_EQ(m_manager.start("KestoTest"), ENOENT);
    EXPECT_FALSE(runningServicePid("KestoTest"));
}

TEST_F(ProcessServiceManagerTest, ClaimIsRefusedInARunFolderOthersMayWrite) {
    std::string errorText;
    ASSERT_EQ(prepareServiceRunFolder(errorText), 0) << errorText;
    ASSERT_EQ(::chmod(serviceRunFolder().c_str(), 0777), 0);
    ServiceInstanceLock lock;
    EXPECT_EQ(lock.acquire("KestoTest", errorText), EPERM);
    EXPECT_NE(errorText.find("writable by group or others"), std::string::npos) << errorText;
}

// Under any umask the records and their folder, the run folder and the
// status file get their own modes: 0666 records under umask 000 would let
// anyone change what runs as root.
TEST_F(ProcessServiceManagerTest, ModesDoNotFollowTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        const int created = m_manager.create(testRecord(selfPath()));
        std::string errorText;
        const int prepared = prepareServiceRunFolder(errorText);
        ServiceStatus status;
        status.state = kServiceRunning;
        const int written = writeServiceStatusFile("KestoTest", status);
        ::umask(saved);
        ASSERT_EQ(created, 0);
        ASSERT_EQ(prepared, 0) << errorText;
        ASSERT_EQ(written, 0);
        auto modeOf = [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
        };
        EXPECT_EQ(modeOf(serviceRecordFolder()), 0755u);
        EXPECT_EQ(modeOf(serviceRecordFolder() + "/KestoTest.service"), 0644u);
        EXPECT_EQ(modeOf(serviceRunFolder()), 0755u);
        EXPECT_EQ(modeOf(serviceRunFolder() + "/KestoTest.status"), 0644u);
        EXPECT_EQ(m_manager.remove("KestoTest"), 0);
        std::filesystem::remove_all(serviceRecordFolder());
        std::filesystem::remove_all(serviceRunFolder());
    }
}

// The record is written beside its place under a name no one can guess,
// made new: a link planted at the name a record once used (".tmp.<pid>")
// is never written through, and nothing is left beside the record.
TEST_F(ProcessServiceManagerTest, ARecordIsNeverWrittenThroughAPlantedLink) {
    std::filesystem::create_directories(serviceRecordFolder());
    const std::string victim = m_folders.folder() + "/victim";
    { std::ofstream(victim) << "untouched\n"; }
    const std::string planted = serviceRecordFolder() + "/KestoTest.service.tmp." + std::to_string(::getpid());
    std::filesystem::create_symlink(victim, planted);
    ASSERT_EQ(m_manager.create(testRecord(selfPath())), 0);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched\n");
    ASSERT_TRUE(m_manager.record("KestoTest"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(serviceRecordFolder())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KestoTest.service", "KestoTest.service.tmp." + std::to_string(::getpid())}));
}

TEST_F(ProcessServiceManagerTest, CorruptStatusFileIsIgnored) {
    std::string errorText;
    ASSERT_EQ(prepareServiceRunFolder(errorText), 0);
    for (const std::string text : {"", "State=SLEEPING\n", "State=RUNNING\nPid=12ab\n", "garbage"}) {
        std::ofstream(serviceStatusPath("KestoTest"), std::ios::trunc) << text;
        EXPECT_FALSE(readServiceStatusFile("KestoTest")) << text;
    }
    ServiceStatus written;
    written.state = kServiceStopPending;
    written.checkpoint = 3;
    written.controlsAccepted = 69;
    written.pid = 42;
    ASSERT_EQ(writeServiceStatusFile("KestoTest", written), 0);
    EXPECT_EQ(readServiceStatusFile("KestoTest"), written);
}

TEST(SystemdServiceManager, UnitFileQuotesThePathAndRefusesControlCharacters) {
    ServiceRecord record;
    record.name = "KestoAgent";
    record.binaryPath = "/opt/ke$to 100%/\"x\"/KestoAgentService";
    record.displayName = "Kesto Agent";
    record.description = "Connects your network to the Kesto Cloud";
    const std::string unit = SystemdServiceManager::renderUnit(record);
    EXPECT_NE(unit.find("ExecStart=\"/opt/ke$$to 100%%/\\\"x\\\"/KestoAgentService\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=KESTO_SERVICE_NAME=KestoAgent\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    record.description = "two\nlines";
    EXPECT_EQ(SystemdServiceManager::renderUnit(record), "");
}

TEST(SystemdServiceManager, ActiveStatesMapToServiceStates) {
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("active"), kServiceRunning);
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("reloading"), kServiceRunning);
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("activating"), kServiceStartPending);
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("deactivating"), kServiceStopPending);
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("inactive"), kServiceStopped);
    EXPECT_EQ(SystemdServiceManager::stateOfActiveState("failed"), kServiceStopped);
}

TEST(ServiceStatusSink, SystemdHearsReadyAndStopping) {
    ServiceStatus status;
    status.state = kServiceRunning;
    EXPECT_EQ(systemdNotification(status), "READY=1\nSTATUS=RUNNING checkpoint 0\n");
    status.state = kServiceStopPending;
    status.checkpoint = 4;
    EXPECT_EQ(systemdNotification(status), "STOPPING=1\nSTATUS=STOP_PENDING checkpoint 4\n");
}

}  // namespace
