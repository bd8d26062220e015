#include "agentlib/health/FileSystemMonitor.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <random>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/health/HealthMessages.h"

namespace fs = std::filesystem;

namespace {

const std::string kTestText = "This is an Kesto generated test file";

// "tmp", the process id and eight random lower-case letters.
std::string uniqueName() {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string name = "tmp" + std::to_string(getpid());
    for (int i = 0; i < 8; ++i) name += static_cast<char>(letter(random));
    return name;
}

// A configured name below `base`: relative and without "..", so that what
// the check removes stays below the install folder.
bool isContainedRelative(const fs::path& path) {
    if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
    for (const fs::path& part : path) {
        if (part == "..") return false;
    }
    return true;
}

fs::path configuredPath(const std::string& key, const fs::path& base) {
    const std::string name = getConfigStringOr(key);
    if (name.empty()) return base / uniqueName();
    if (!isContainedRelative(name)) throw std::invalid_argument(key + " must be a relative path without \"..\"");
    return base / name;
}

} // namespace

Props FileSystemMonitor::props(std::shared_ptr<ActorCell> parent) {
    return Props([parent]() -> Actor* { return new FileSystemMonitor(parent); });
}

FileSystemMonitor::FileSystemMonitor(ActorRef parent)
    : m_parent(std::move(parent)), m_result(HealthMetric::RESULT_UNKNOWN) {}

void FileSystemMonitor::preStart() {
    // In this order: the first metric already carries the first check's result.
    tell(self(), CheckFileSystemPermissions(), self());
    tell(self(), ReportHealthMetrics(), self());
}

void FileSystemMonitor::postStop() { m_parent.reset(); }

void FileSystemMonitor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == CheckFileSystemPermissions()) {
        bool passed = false;
        {
            // Folder and file calls may wait on a slow or hung disk: the
            // dispatcher may start another thread for its other actors.
            BlockingSection blocking;
            passed = checkFileSystem();
        }
        m_result = passed ? HealthMetric::RESULT_SUCCESS : HealthMetric::RESULT_FAILURE;
        tellAfter(self(), CheckFileSystemPermissions(), config().getInt("FileSystemMonitor.interval-ms"), self());
    } else if (message == ReportHealthMetrics()) {
        sendMetric();
    } else {
        unhandled();
    }
}

void FileSystemMonitor::sendMetric() {
    tell(m_parent, healthMetricMessage(HealthMetric::CAN_WRITE_FILES, m_result), self());
    tellAfter(self(), ReportHealthMetrics(), healthMetricIntervalMs(), self());
}

bool FileSystemMonitor::checkFileSystem() {
    fs::path scratch;
    fs::path testFile;
    try {
        const fs::path installDir = config().getString("install-dir");
        if (installDir.empty()) throw std::invalid_argument("install-dir is empty");
        const fs::path scratchName = config().getString("FileSystemMonitor.scratch-dir");
        // The scratch folder is removed with everything in it: it must lie
        // strictly below the install folder.
        if (!isContainedRelative(scratchName) || scratchName.lexically_normal() == ".") {
            log(4, "Failed to create or write file: FileSystemMonitor.scratch-dir \"" + scratchName.string() +
                       "\" is not a folder below the install folder");
            return false;
        }
        scratch = installDir / scratchName;
        const fs::path testDir = configuredPath("FileSystemMonitor.test-dir-name", scratch);
        testFile = configuredPath("FileSystemMonitor.test-file-name", testDir);

        fs::create_directories(testDir);
        if (!fs::exists(testFile)) std::ofstream(testFile, std::ios::binary).close();
        std::ofstream out(testFile, std::ios::binary | std::ios::trunc);
        out.write(kTestText.data(), static_cast<std::streamsize>(kTestText.size()));
        if (!out) {
            log(4, "Failed to write file " + testFile.string());
            return false;
        }
        out.close();
    } catch (const fs::filesystem_error& error) {
        log(4, std::string("Failed to create or write file: filesystem_error: ") + error.what());
        return false;
    } catch (const std::exception& error) {
        log(4, std::string("Failed to create or write file: ") + error.what());
        return false;
    } catch (...) {
        log(4, "Failed to create or write file");
        return false;
    }
    try {
        if (fs::exists(scratch)) fs::remove_all(scratch);
    } catch (const std::exception&) {
        log(4, "Failed to remove scratch directory " + scratch.string());
        return false;
    }
    return true;
}
