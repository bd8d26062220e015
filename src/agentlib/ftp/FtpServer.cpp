#include "agentlib/ftp/FtpServer.h"

#include <algorithm>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/ftp/FtpReports.h"
#include "agentlib/net/PlatformPorts.h"

namespace {

// The data socket's buffer ("FtpService.data-socket-buffer-size"); 0 leaves
// the kernel's own window tuning.
constexpr int32_t kDataSocketBufferSize = 65536;

int32_t setting(const char* key, int32_t builtIn) {
    return getConfigIntOr(key, builtIn);
}

}  // namespace

Props FtpServer::props() {
    return Props::props<FtpServer>();
}

void FtpServer::receive(int, const FtpMsg& message) {
    switch (message.msg_case()) {
        case FtpMsg::kStartServer:
            if (sender() == self()) {
                retryStart();
            } else {
                startServer(sender(), message.start_server().username());
            }
            return;
        case FtpMsg::kStopServer:
            stopServer(sender());
            return;
        case FtpMsg::kStartDebugging:
            m_debugging = true;
            return;
        case FtpMsg::kStopDebugging:
            m_debugging = false;
            return;
        case FtpMsg::kFtpUploaded:
        case FtpMsg::kFtpLog:
            route(message);
            return;
        default:
            unhandled();
            return;
    }
}

void FtpServer::postStop() {
    tearDown();
}

void FtpServer::sendEvent(const ActorRef& requester, FtpLog::Code code, const std::string& cause) {
    if (!requester || requester == self()) return;
    tell(requester, makeFtpLog(code, cause, std::string()), self());
}

bool FtpServer::ensureStarted(const std::vector<ActorRef>& requesters) {
    auto event = [&](FtpLog::Code code) {
        if (!m_debugging) return;
        for (const ActorRef& requester : requesters) sendEvent(requester, code);
    };
    if (m_server && m_started) {
        event(FtpLog::SERVER_ALREADY_STARTED);
        return true;
    }
    if (m_server) {
        event(FtpLog::RESTARTING_SERVER);
        listenAndAccept();
        return m_started;
    }
    event(FtpLog::STARTING_NEW_SERVER);
    m_server = std::make_unique<FtpServerCore>();
    configureCore();
    listenAndAccept();
    if (m_started) {
        log(6, "FTP Server started successfully");
        warnOfBuiltInPassword();
    }
    return m_started;
}

void FtpServer::warnOfBuiltInPassword() {
    // Devices are configured with the built-in password, so it stays the
    // default; whoever reads the log learns that anyone may know it.
    std::string builtIn;
    try {
        StorageMemFile defaults("agent_config");
        if (!defaults.tryGetString("FtpService.password", builtIn)) return;
    } catch (const std::exception&) {
        return;
    }
    if (!builtIn.empty() && getConfigStringOr("FtpService.password") == builtIn) {
        log(4, "FTP server: the built-in password is in use; set FtpService.password to one of this site's own");
    }
}

void FtpServer::configureCore() {
    m_server->setMaxPasswordTries(static_cast<uint32_t>(setting("FtpService.max-password-tries", 3)));
    m_server->setNoLoginLimit(static_cast<uint32_t>(setting("FtpService.no-login-timeout", 45000) / 1000));
    m_server->setNoTransferLimit(static_cast<uint32_t>(setting("FtpService.no-transfer-timeout", 90000) / 1000));
    m_server->setDataSocketBufferSize(
        static_cast<uint32_t>(std::max(0, setting("FtpService.data-socket-buffer-size", kDataSocketBufferSize))));
    const int32_t first = setting("FtpService.first-data-port", 50100);
    const int32_t last = setting("FtpService.last-data-port", 50120);
    m_server->setDataPortRange(static_cast<uint16_t>(first), static_cast<uint16_t>(last - first));
    m_server->setPasswordCheckDelay(static_cast<uint32_t>(setting("FtpService.check-pass-delay", 500)));
    m_server->setOwner(self());
}

void FtpServer::listenAndAccept() {
    const auto port = static_cast<uint16_t>(platformTcpPort(setting("FtpService.listen-port", 10021)));
    if (m_server->startListening(0, port)) {
        if (m_server->startAccepting()) {
            m_started = true;
        } else {
            m_server->stopListening();
        }
    }
}

void FtpServer::startServer(const ActorRef& requester, const std::string& username) {
    m_sessionIds[requester] = currentMessage()->id;
    if (ensureStarted({requester})) {
        m_pending.erase(requester);
        createUser(requester, username);
        return;
    }
    m_pending[requester] = username;
    scheduleRetry();
}

void FtpServer::retryStart() {
    m_retryScheduled = false;
    // Every session that asked has stopped meanwhile.
    if (m_pending.empty()) return;
    std::vector<ActorRef> requesters;
    for (const auto& [requester, name] : m_pending) requesters.push_back(requester);
    if (!ensureStarted(requesters)) {
        scheduleRetry();
        return;
    }
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (const auto& [requester, name] : pending) createUser(requester, name);
}

void FtpServer::scheduleRetry() {
    if (m_retryScheduled) return;
    m_retryScheduled = true;
    tellAfter(self(), currentMessage(), setting("FtpService.startup-retry-delay", 900000), self());
}

void FtpServer::createUser(const ActorRef& requester, const std::string& username) {
    auto existing = m_users.find(requester);
    if (existing != m_users.end() && existing->second && existing->second->name == username) {
        sendEvent(requester, FtpLog::SERVER_STARTED);
        return;
    }
    const std::string password = getConfigStringOr("FtpService.password");
    std::string refusal;
    if (username.empty() || username.size() > FtpServerCore::kMaxUserName) {
        refusal = "user name must hold 1 to 64 characters";
    } else if (password.empty()) {
        refusal = "no password configured";
    } else if (password.size() > FtpServerCore::kMaxPassword) {
        refusal = "password longer than 16 characters";
    }
    FtpServerCore::User* user = nullptr;
    if (refusal.empty()) {
        user = m_server->addUser(username, password, "/");
        if (!user) refusal = "user already served for another session";
    }
    if (!user) {
        log(3, "FTP server: cannot create the user " + username + ": " + refusal);
        sendEvent(requester, FtpLog::FAILED_TO_START_FTP, refusal);
        return;
    }
    m_server->setUserLimits(user, FtpServerCore::kMayStore | FtpServerCore::kMayMakeDirectory,
                            static_cast<uint32_t>(std::max(setting("FtpService.max-client", 50), 0)));
    if (existing != m_users.end() && existing->second) m_server->deleteUser(existing->second);
    auto id = m_sessionIds.find(requester);
    if (id != m_sessionIds.end()) m_server->setUserReportId(user, id->second);
    m_users[requester] = user;
    sendEvent(requester, FtpLog::SERVER_STARTED);
}

void FtpServer::stopServer(const ActorRef& requester) {
    m_pending.erase(requester);
    m_sessionIds.erase(requester);
    auto entry = m_users.find(requester);
    if (entry != m_users.end()) {
        if (entry->second && m_server) m_server->deleteUser(entry->second);
        m_users.erase(entry);
    }
    if (m_users.empty()) tearDown();
}

void FtpServer::tearDown() {
    if (!m_server) return;
    if (m_started) {
        m_server->stopListening();
        m_started = false;
    }
    m_server.reset();
    m_users.clear();
}

void FtpServer::route(const FtpMsg& message) {
    if (message.has_ftp_log() && m_started && !m_debugging) return;
    const std::string& username =
        message.has_ftp_uploaded() ? message.ftp_uploaded().username() : message.ftp_log().username();
    for (const auto& [session, user] : m_users) {
        if (user && user->name == username) {
            tell(session, currentMessage(), self());
            return;
        }
    }
}
