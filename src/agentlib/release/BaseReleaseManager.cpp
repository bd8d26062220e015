#include "agentlib/release/BaseReleaseManager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/ProcessExit.h"
#include "agentlib/core/SignatureCheck.h"
#include "agentlib/core/StorageFsys.h"
#include "agentlib/release/DiskReserve.h"
#include "agentlib/release/ReleaseInstall.h"
#include "agentlib/release/ReleaseKeys.h"
#include "agentlib/release/ReleaseUnpack.h"
#include "agentlib/release/ReleaseUrl.h"
#include "agentlib/schemas/DebugString.h"

namespace fs = std::filesystem;

namespace {

// The built-in time a download may take.
constexpr int32_t kDefaultDownloadTimeoutMs = 418000;
// What an unpacked release may hold.
constexpr int32_t kDefaultMaxUnpackedBytes = 1024 * 1024 * 1024;

MessagePtr emptyInternal() {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    message->protocol.mutable_v1()->mutable_internal();
    return message;
}

std::string baseName(const std::string& file) { return Poco::Path(file).getBaseName(); }

// The answer's HTTP response; "no response" for anything else (the
// download child's failure report is logged, it says why).
const HttpResponse& responseOf(const MessagePtr& answer, const char* what) {
    const AgentMsg& v1 = answer->v1();
    if (v1.has_http_message() && v1.http_message().has_response()) return v1.http_message().response();
    if (v1.has_http_exception()) log(4, std::string(what) + " download failed: " + v1.http_exception().message());
    throw std::runtime_error("no response");
}

void removeFolder(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The binary of a release folder installed earlier still carries the
// signature it was downloaded with, and it still verifies.
bool installedReleaseVerifies(const std::string& binary) {
    std::string signature;
    std::string why;
    if (!readSignatureFile(binary + ".sig", signature, &why)) {
        if (logLevel() >= 7) log(7, "no stored release signature: " + why);
        return false;
    }
    return ReleaseKeys::verifyReleaseFile(binary, signature);
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("could not write to " + path);
}

} // namespace

std::mutex BaseReleaseManager::s_instanceMutex;
ActorRef BaseReleaseManager::m_instance;

Props BaseReleaseManager::props(std::string const& target, std::string const& agentExecutable,
                                std::shared_ptr<ActorCell> healthActor) {
    return Props([target, agentExecutable, healthActor]() -> Actor* {
        return new BaseReleaseManager(target, agentExecutable, healthActor);
    });
}

BaseReleaseManager::BaseReleaseManager(std::string target, const std::string& agentExecutable, ActorRef healthActor)
    : m_target(std::move(target)),
      m_linkBase(baseName(agentExecutable)),
      m_exePath(Poco::Path(agentExecutable).makeAbsolute().toString()),
      m_healthActor(std::move(healthActor)) {}

ActorRef BaseReleaseManager::instance() {
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    return m_instance;
}

void BaseReleaseManager::preStart() {
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        // Two would change the same binary.
        SYSTEM_ASSERT(!m_instance);
        m_instance = self();
    }
    std::string installDir = getConfigStringOr("install-dir-override");
    if (installDir.empty()) {
        const char* fromEnvironment = std::getenv("KESTO_RM_EXEC");
        if (fromEnvironment != nullptr) installDir = fromEnvironment;
    }
    if (!installDir.empty()) {
        config().set("install-dir", installDir);
    } else if (config().getString("install-dir").empty()) {
        config().set("install-dir", Poco::Path(m_exePath).parent().toString());
    }
    log(6, "Using disk reserve (want " + std::to_string(DiskReserve::maxBytes()) + " bytes): " + reservePath());
    tell(self(), checkDiskReserveTick(), self());
}

void BaseReleaseManager::postStop() {
    m_stopped->store(true);
    // The process ends with its release manager; only a test gets to start
    // another one.
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (m_instance == self()) m_instance.reset();
}

void BaseReleaseManager::receive(const ReleaseManagerMessage& message) {
    switch (message.request()) {
        case ReleaseManagerMessage::MUST_UPGRADE:
            m_mode = Mode::Must;
            m_triesLeft = config().getInt("ReleaseManager.upgrade-tries");
            // Without a URL from the request or the settings the attempts
            // fail with "no release base URL" and are retried like any other.
            m_releaseBaseUrl = message.has_release_url() ? message.release_url()
                                                         : getConfigStringOr("ReleaseManager.release-base-url");
            m_version = message.release_spec();
            m_requester = sender();
            tryUpgrade();
            return;
        case ReleaseManagerMessage::MAY_UPGRADE:
            m_mode = Mode::May;
            m_releaseBaseUrl = message.release_url();
            m_version = message.release_spec();
            scheduleTry();
            return;
        case ReleaseManagerMessage::DONT_UPGRADE: {
            m_mode = Mode::None;
            auto answer = newMessage(Message::kInternalId);
            answer->ctx.mutable_gate_session()->set_id(Message::kInternalId);
            answer->protocol.mutable_v1()->mutable_internal()->mutable_release_manager()->set_response(
                ReleaseManagerMessage::WONT_UPGRADE);
            tell(sender(), answer, self());
            return;
        }
        default:
            throw ActorAbortException("unexpected message: " + shortDebugString(currentMessage()->protocol, 0));
    }
}

void BaseReleaseManager::scheduleTry() {
    if (m_tryScheduled) return;
    if (m_mode == Mode::Must) {
        if (--m_triesLeft < 1) {
            auto answer = newMessage(Message::kInternalId);
            answer->ctx.mutable_gate_session()->set_id(Message::kInternalId);
            answer->protocol.mutable_v1()->mutable_internal()->mutable_release_manager()->set_response(
                ReleaseManagerMessage::CANT_UPGRADE);
            tell(m_requester, answer, self());
            m_requester.reset();
            return;
        }
        armTry(config().getInt("ReleaseManager.upgrade-retry-ms"));
        return;
    }
    armTry(config().getInt("ReleaseManager.upgrade-poll-ms"));
}

void BaseReleaseManager::armTry(int32_t delayMs) {
    m_tryScheduled = true;
    tellAfter(self(), tryUpgradeTick(), delayMs, self());
    // Written once the timer runs, so whoever reads it may count from now.
    if (logLevel() >= 7) log(7, "next upgrade attempt in " + std::to_string(delayMs) + " ms");
    tryArmed();
}

void BaseReleaseManager::tryUpgrade() {
    if (m_attemptInProgress) return;
    m_attemptInProgress = true;
    if (!m_httpWorker) {
        // Watched: without its download child the release manager cannot
        // work, and ends with it.
        m_httpWorker = watch(actorOf(httpWorkerProps(), "ReleaseManagerHttp", currentDispatcher()));
    }
    std::shared_ptr<Future> attempt;
    if (m_version.empty()) {
        attempt = Future::failure("unimplemented");
    } else {
        try {
            attempt = processUpgrade(m_version);
        } catch (const std::exception& error) {
            attempt = Future::failure(error.what());
        }
    }
    attempt->map([](const MessagePtr&) { return upgradeCompleteTick(); })
        ->recover([](const std::string& text) {
            log(4, "upgrade failed: " + text);
            return upgradeFailedTick();
        })
        ->pipeTo(self(), self());
}

void BaseReleaseManager::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == tryUpgradeTick()) {
        m_tryScheduled = false;
        if (m_mode != Mode::None) tryUpgrade();
    } else if (message == upgradeFailedTick()) {
        m_attemptInProgress = false;
        scheduleTry();
    } else if (message == upgradeCompleteTick()) {
        upgradeComplete();
    } else if (message == checkDiskReserveTick()) {
        checkDiskReserve();
    } else if (message == scheduleDiskReserveCheckTick()) {
        tellAfter(self(), checkDiskReserveTick(), healthMetricIntervalMs(), self());
        reserveCheckOver();
    } else {
        logUnhandled(this, message);
    }
}

void BaseReleaseManager::upgradeComplete() {
    if (m_mode != Mode::None) {
        log(6, "upgrade complete -- restarting");
        exitProcess(41);
        // Reached only where the exit is not made (tests): the attempt is over.
        m_attemptInProgress = false;
        return;
    }
    log(6, "upgrade complete but not restarting");
    // The cloud withdrew the upgrade while it was being installed: the next
    // start must run the release it still wants, and later attempts and the
    // reserve must not stay blocked by an attempt that is over.
    try {
        if (getConfigIntOr("ReleaseManager.use-symlinks", 1) != 0) {
            const std::string link = linkFilePath();
            std::error_code error;
            if (fs::exists(fs::symlink_status(link + ".old", error))) {
                moveFile(link + ".old", link);
                log(6, "upgrade withdrawn: restored " + link + " from " + link + ".old");
            }
        } else {
            writeReleaseFile(releaseFilePath(), agentVersion());
            log(6, "upgrade withdrawn: release file names " + agentVersion() + " again");
        }
    } catch (const std::exception& error) {
        log(3, std::string("upgrade withdrawn, but the previous release could not be restored: ") + error.what());
    }
    m_attemptInProgress = false;
}

void BaseReleaseManager::checkDiskReserve() {
    const uint64_t max = DiskReserve::maxBytes();
    const std::string path = reservePath();
    if (m_attemptInProgress) {
        // The room cut for the unpack stays free while the attempt runs.
        tell(self(), scheduleDiskReserveCheckTick(), self());
    } else {
        Future::apply([path, max, stopped = m_stopped]() -> MessagePtr {
            BlockingSection blocking;
            DiskReserve::resizeReserve(path, max, stopped.get());
            return scheduleDiskReserveCheckTick();
        })->pipeTo(self(), self());
    }
    const DiskReserve::Metrics metrics = DiskReserve::metricsFor(DiskReserve::fileSize(path), max);
    const std::pair<HealthMetric::HealthMetricType, uint64_t> values[] = {
        {HealthMetric::DISK_RESERVE_SIZE_BYTES, metrics.sizeBytes},
        {HealthMetric::DISK_RESERVE_USED_BYTES, metrics.usedBytes},
    };
    for (const auto& [type, value] : values) {
        auto metric = newMessage(Message::kInternalId);
        metric->ctx.mutable_gate_session()->set_id(Message::kInternalId);
        HealthMetric* out = metric->protocol.mutable_v1()->mutable_health()->mutable_health_metric();
        out->set_type(type);
        out->set_value(static_cast<double>(value));
        tell(m_healthActor, metric, self());
    }
}

void BaseReleaseManager::exitProcess(int status) {
    ::exitProcess("upgrade installed", status);
}

Props BaseReleaseManager::httpWorkerProps() {
    // Set by the registration; a release manager without it cannot download.
    throw std::logic_error("no download child for the release manager");
}

void BaseReleaseManager::releaseRequest(HttpRequest& request, const std::string& version) {
    request.set_uri(releaseUrl(m_releaseBaseUrl, version, m_target));
}

void BaseReleaseManager::signatureRequest(HttpRequest& request, const std::string& version) {
    request.set_uri(signatureUrl(m_releaseBaseUrl, version, m_target));
}

MessagePtr BaseReleaseManager::buildDownloadRequest(bool signature, const std::string& version) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    HttpCreateRequestSession* create =
        message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
    create->set_create_for(Message::kInternalId);
    create->set_use_proxy(true);
    // The signature covers the body only, not which version it is: without
    // a verified server, anyone on the path could serve an older signed
    // release under the version asked for.
    create->set_secure_ssl(true);
    HttpRequest* request = create->mutable_request();
    request->set_method(HttpRequest::METHOD_GET);
    request->set_protocol(HTTP_1_1);
    StringStringPair* agent = request->add_headers();
    agent->set_key("User-Agent");
    agent->set_value(defaultUserAgent());
    if (signature) {
        signatureRequest(*request, version);
    } else {
        releaseRequest(*request, version);
    }
    return message;
}

std::shared_ptr<Future> BaseReleaseManager::processUpgrade(const std::string& version) {
    if (version == agentVersion()) return Future::success(emptyInternal());
    // The version becomes a folder name in the install folder.
    if (!ReleaseInstall::isValidVersion(version)) return Future::failure("invalid version \"" + version + "\"");
    const std::string unzipPath = getConfigStringOr("ReleaseManager.unzip-path");
    if (!ReleaseInstall::isRelativeSubPath(unzipPath)) {
        return Future::failure("invalid ReleaseManager.unzip-path \"" + unzipPath + "\"");
    }
    if (m_target.empty() || !ReleaseInstall::isRelativeSubPath(m_target)) {
        return Future::failure("invalid release target \"" + m_target + "\"");
    }
    Attempt attempt;
    attempt.installDir = config().getString("install-dir");
    ReleaseInstall::purgeReleases(attempt.installDir, baseName(m_target), version, agentVersion());
    attempt.version = version;
    attempt.target = m_target;
    attempt.versionFolder = versionFolder(version);
    attempt.binaryPath = binaryPath(version);
    attempt.reservePath = reservePath();
    attempt.linkMode = getConfigIntOr("ReleaseManager.use-symlinks", 1) != 0;
    attempt.linkPath = linkFilePath();
    attempt.releaseFilePath = releaseFilePath();

    std::error_code error;
    if (fs::exists(fs::symlink_status(attempt.versionFolder, error))) {
        log(6, "requested upgrade to " + version + ", which is already installed");
        // A folder left by anyone but a verified install is not run.
        if (installedReleaseVerifies(attempt.binaryPath)) {
            if (attempt.linkMode) {
                if (!ReleaseInstall::installLinks(attempt.linkPath, attempt.binaryPath)) {
                    return Future::failure("failed to setup symlinks");
                }
            } else {
                writeReleaseFile(attempt.releaseFilePath, version);
            }
            return Future::success(emptyInternal());
        }
        log(4, "the installed release " + attempt.versionFolder + " has no signature that verifies; downloading it again");
    }

    const MessagePtr releaseAsk = buildDownloadRequest(false, version);
    const MessagePtr signatureAsk = buildDownloadRequest(true, version);
    log(6, "requesting upgrade from " + releaseAsk->v1().http_proxy_control().create_request_session().request().uri());
    const auto timeout = static_cast<unsigned>(
        std::max<int32_t>(1, getConfigIntOr("ReleaseManager.download-timeout-ms", kDefaultDownloadTimeoutMs)));
    const std::shared_ptr<Future> signature = ask(m_httpWorker, signatureAsk, timeout);
    const std::shared_ptr<Future> release = ask(m_httpWorker, releaseAsk, timeout);
    return release->flatMap([signature, attempt](const MessagePtr& releaseAnswer) {
        return signature->map([attempt, releaseAnswer](const MessagePtr& signatureAnswer) {
            BlockingSection blocking;
            return upgradeResponse(attempt, releaseAnswer, signatureAnswer);
        });
    });
}

MessagePtr BaseReleaseManager::upgradeResponse(const Attempt& attempt, const MessagePtr& release,
                                               const MessagePtr& signature) {
    const HttpResponse& releaseResponse = responseOf(release, "release");
    const HttpResponse& signatureResponse = responseOf(signature, "signature");
    if (releaseResponse.status() != 200) {
        throw std::runtime_error("executable download failed with code " + std::to_string(releaseResponse.status()));
    }
    if (signatureResponse.status() != 200) {
        throw std::runtime_error("signature download failed with code " +
                                 std::to_string(signatureResponse.status()));
    }
    const std::string& body = releaseResponse.entity().data();
    const std::string& signatureBytes = signatureResponse.entity().data();
    if (!ReleaseKeys::verifyRelease(body, signatureBytes)) {
        throw std::runtime_error("signature verification failed for downloaded executable");
    }
    DiskReserve::shrinkReserve(attempt.reservePath, body.size());

    const std::string temp = Poco::TemporaryFile::tempName(attempt.installDir);
    // A missing setting fails the attempt with the configuration's text.
    const std::string unzipPath = config().getString("ReleaseManager.unzip-path");
    if (!ReleaseInstall::isRelativeSubPath(unzipPath)) {
        throw std::runtime_error("invalid ReleaseManager.unzip-path \"" + unzipPath + "\"");
    }
    log(6, "unpacking version " + attempt.version + " to " + temp);
    if (::mkdir(temp.c_str(), 0755) != 0) throw std::runtime_error("could not create " + temp);
    try {
        if (!unzipPath.empty()) {
            const int64_t cap = getConfigIntOr("ReleaseManager.max-unpacked-bytes", kDefaultMaxUnpackedBytes);
            ReleaseUnpack::unpackZip(body, temp, static_cast<uint64_t>(std::max<int64_t>(cap, 0)));
        } else {
            const std::string file = (fs::path(temp) / attempt.target).string();
            fs::create_directories(fs::path(file).parent_path());
            writeFile(file, body);
            // Kept for a later request of the same version: the folder is
            // only linked again while this still verifies the binary.
            writeFile(file + ".sig", signatureBytes);
        }
        // Whatever stands under the name now was never verified.
        removeFolder(attempt.versionFolder);
        fs::rename(temp, attempt.versionFolder);
    } catch (...) {
        removeFolder(temp);
        throw;
    }
    if (attempt.linkMode) {
        if (!ReleaseInstall::installLinks(attempt.linkPath, attempt.binaryPath)) {
            throw std::runtime_error("failed to setup symlinks");
        }
    } else {
        fs::permissions(attempt.binaryPath, fs::perms(0755), fs::perm_options::replace);
        writeReleaseFile(attempt.releaseFilePath, attempt.version);
    }
    return emptyInternal();
}

void BaseReleaseManager::writeReleaseFile(const std::string& path, const std::string& version) {
    StorageFsys file(path);
    std::string current;
    if (file.tryGetString("build-version", current) && current == version) return;
    file.set("build-version", version);
}

std::string BaseReleaseManager::installPath(const std::string& name) const {
    Poco::Path path(config().getString("install-dir"));
    path.makeDirectory();
    path.append(Poco::Path(name));
    return path.toString();
}

std::string BaseReleaseManager::linkFilePath() const { return installPath(m_linkBase); }

std::string BaseReleaseManager::versionFolder(const std::string& version) const {
    return installPath(baseName(m_target) + "-" + version);
}

std::string BaseReleaseManager::binaryPath(const std::string& version) const {
    Poco::Path path(versionFolder(version));
    path.makeDirectory();
    const std::string unzipPath = getConfigStringOr("ReleaseManager.unzip-path");
    if (!unzipPath.empty()) {
        Poco::Path sub(unzipPath);
        sub.makeDirectory();
        path.append(sub);
    }
    path.append(Poco::Path(m_target));
    return path.toString();
}

std::string BaseReleaseManager::releaseFilePath() const { return installPath(m_linkBase + "-release.conf"); }

std::string BaseReleaseManager::reservePath() const { return installPath(m_linkBase + "-reserve.txt"); }
